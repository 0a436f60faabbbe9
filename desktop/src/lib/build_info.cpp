/*
 * Gathers the values fixed at compile time into one BuildInfo shared by the whole process, and
 * turns a BuildInfo into JSON through a constant table of its fields.
 */
#include "lib/build_info.hpp"

#include "corvane_revision.hpp"  // generated at every build: CORVANE_REVISION
#include "platform/record.hpp"

namespace corvane {

const BuildInfo& build_info() {
  static const BuildInfo info{CORVANE_VERSION, CORVANE_REVISION, "linux", CORVANE_ARCHITECTURE,
                              CORVANE_BUILD_PROFILE};
  return info;
}

namespace {

constexpr RecordField kBuildFields[] = {
    CORVANE_RECORD_FIELDS(BuildInfo, version, commit, platform, architecture, profile)};
constexpr RecordTable<BuildInfo> kBuild{{.fields = kBuildFields, .name = "BuildInfo"}};

}  // namespace

Json to_json(const BuildInfo& info) { return record_to_json(kBuild, info); }

}  // namespace corvane
