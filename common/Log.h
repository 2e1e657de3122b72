// Program log: the process-wide log hook.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// The program's own logging function (level, format, arguments); null until
// the program installs it. The format is in the Windows printf dialect.
using LogHookFn = void (*)(uint16_t level, const char* format, va_list args);

void SetLogHook(LogHookFn hook);
LogHookFn GetLogHook();

// Level of the lines sent through LogHookLine.
constexpr uint16_t kLogHookLevel = 0x4002;

// Hands one line to the hook at level 0x4002, as the argument of "%s", so a
// line holding a percent sign arrives unchanged. Does nothing without a hook.
void LogHookLine(const std::string& line);
