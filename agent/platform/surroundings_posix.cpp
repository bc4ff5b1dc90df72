#include "platform/surroundings.hpp"

namespace platform {

// Linux tells no more than the error: another agent is the likely holder,
// and there are no reserved ranges or switched accounts to explain.
PortHolder findPortHolder(uint16_t /*port*/) { return {}; }

bool portIsExcluded(const std::string& /*host*/, uint16_t /*port*/) { return false; }

AccountFacts checkAccount() { return {}; }

}  // namespace platform
