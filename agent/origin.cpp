#include "origin.hpp"

#include <array>

namespace {

// The playground's own origins: the local development front end and the
// deployed site.
constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "http://localhost:3000",
    "http://localhost:3001",
    "https://playground.paro-lang.dev",
};

// Preview deployments are named "<prefix><anything><suffix>". The suffix must
// be a domain that the playground's own deployment controls: on a shared
// hosting platform's domain, any stranger's deployment named with the prefix
// would pass this check and could run programs on the user's machine.
constexpr std::string_view kPreviewOriginPrefix = "https://paro-playground-";
constexpr std::string_view kPreviewDomainSuffix = ".preview.paro-lang.dev";

}  // namespace

bool allowed(std::string_view origin) {
  for (std::string_view known : kAllowedOrigins) {
    if (origin == known) return true;
  }
  return origin.size() >= kPreviewOriginPrefix.size() + kPreviewDomainSuffix.size() &&
         origin.starts_with(kPreviewOriginPrefix) && origin.ends_with(kPreviewDomainSuffix);
}
