# Sources that the unity build compiles on their own, relative to the top
# folder: each defines private helpers (in an unnamed namespace) under the
# same names as another source of its target. Renaming the helpers lets a
# source leave this list.
set(CORVANE_SEPARATE_SOURCES
  kit/src/autonomy/operations.cpp
  kit/src/delivery/prepare.cpp
  kit/src/journey/transitions_test.cpp
  kit/src/operator/transitions.cpp
  kit/src/operator_execution/record.cpp
  kit/src/operator_execution/store.cpp
  kit/src/runner/core/work_plan_test.cpp
  desktop/src/orchestration/build_run.cpp
  desktop/src/orchestration/build_run_test.cpp
  desktop/src/operator_lane/operator_lane_test.cpp
)
