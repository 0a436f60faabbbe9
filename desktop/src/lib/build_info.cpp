#include "lib/build_info.hpp"

#include "corvane_revision.hpp"  // generated at every build: CORVANE_REVISION

namespace corvane {

const BuildInfo& build_info() {
  static const BuildInfo info{CORVANE_VERSION, CORVANE_REVISION, "linux", CORVANE_ARCHITECTURE,
                              CORVANE_BUILD_PROFILE};
  return info;
}

Json to_json(const BuildInfo& info) {
  Json j = Json::object();
  j["version"] = info.version;
  j["commit"] = info.commit;
  j["platform"] = info.platform;
  j["architecture"] = info.architecture;
  j["profile"] = info.profile;
  return j;
}

}  // namespace corvane
