#pragma once
// The Korean lines that tell the learner why the agent cannot work as it
// should on this PC, and what to do: who holds the port, an agent started
// as another account, no compiler to be found, a program that Windows
// refused to start. The facts come from the platform (surroundings.hpp,
// spawn's hint); the decisions and the words are here.
#include <cstdint>
#include <string>
#include <vector>

#include "outbound.hpp"
#include "platform/surroundings.hpp"
#include "result.hpp"

// The lines said after the listen error. Empty when there is nothing to add.
std::vector<std::string> listenFailureNotes(ErrorKind kind, const platform::PortHolder& holder, bool excluded,
                                            uint16_t port);

// The line said at start when the agent runs as another account than the
// one signed in, or with administrator rights it does not need; empty
// otherwise.
std::string accountNote(const platform::AccountFacts& facts);

// The line said at start when no compiler is beside the agent (in agentDir)
// or on the search path.
std::string compilerMissingNote(const std::string& agentDir);

// The hint for a run whose start the system refused with systemHint: after
// this page's own compile failed, a program that is not there is that
// compile's doing, and the learner hears to fix the errors; otherwise
// systemHint as it is.
std::string runStartHint(const std::string& systemHint, bool lastCompileFailed);

// The line said when what the agent starts cannot be bound to its life
// (platform::ChildSetup::unbound, platform::Spawned::unbound): the system's
// message follows.
std::string childrenUnboundNote(const std::string& systemMessage);

// A start that the system refused with a hint: the hint goes to the page as
// one more stderr message, added to messages (which leave together), and
// to the log. Nothing when hint is empty.
void sayStartHint(std::vector<OutMessage>& messages, const std::string& hint);
