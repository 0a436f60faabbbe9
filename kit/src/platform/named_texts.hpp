#pragma once
// Texts that read as their own name, each named once:
//   CORVANE_NAMED_TEXTS(paused, failed)
// stands for
//   inline constexpr std::string_view paused = "paused";
//   inline constexpr std::string_view failed = "failed";
#include <string_view>

#include "platform/record.hpp"  // the macro expansion the field tables use

#define CORVANE_NAMED_TEXTS(...) __VA_OPT__(CORVANE_RF_EXPAND(CORVANE_NT_EACH(__VA_ARGS__)))
#define CORVANE_NT_EACH(name, ...) \
  inline constexpr std::string_view name = #name; __VA_OPT__(CORVANE_NT_AGAIN CORVANE_RF_PARENS(__VA_ARGS__))
#define CORVANE_NT_AGAIN() CORVANE_NT_EACH
