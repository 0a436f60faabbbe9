# GCC 12 reports writes out of bounds in std::string copies it has inlined
# where there are none (-Warray-bounds, -Wstringop-overflow: its bugs
# 105329 and 105651). The sources where it does build with exactly that
# warning off, relative to the top folder; each then compiles on its own.
set(CORVANE_GCC12_ARRAY_BOUNDS
  kit/src/control/control.cpp
  kit/src/desktop_relay/observer_test.cpp
  kit/src/diagnostics/redact_test.cpp
  kit/src/diagnostics_views/health.cpp
  kit/src/hermes_operator/consultant_test.cpp
  kit/src/hermes_operator/contribution.cpp
  kit/src/judge/verdict_test.cpp
  kit/src/pilot/panes/launch.cpp
  kit/src/platform/wsl.cpp
)
set(CORVANE_GCC12_STRINGOP_OVERFLOW
  kit/src/operator/request.cpp
  kit/src/pilot/run/start.cpp
  kit/src/pilot/tmux/tmux.cpp
  kit/src/platform/wsl.cpp
)
