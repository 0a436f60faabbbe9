# GCC 12 reports writes and reads out of bounds in std::string copies it
# has inlined where there are none (its bugs 105329 and 105651), as
# -Warray-bounds, -Wstringop-overflow, -Wstringop-overread or, in Release,
# -Wrestrict: silencing one brings the next. The sources where it does, relative to the top folder,
# build with those four off under GCC 12; each then compiles on its own.
set(CORVANE_GCC12_STRING_WARNINGS
  kit/src/control/control.cpp
  kit/src/desktop_relay/observer_test.cpp
  kit/src/diagnostics/redact_test.cpp
  kit/src/diagnostics_views/health.cpp
  kit/src/hermes_operator/consultant_test.cpp
  kit/src/hermes_operator/contribution.cpp
  kit/src/judge/verdict_test.cpp
  kit/src/operator/request.cpp
  kit/src/pilot/panes/launch.cpp
  kit/src/pilot/run/start.cpp
  kit/src/pilot/tmux/tmux.cpp
  kit/src/platform/foundation_test.cpp
  kit/src/platform/wsl.cpp
)
