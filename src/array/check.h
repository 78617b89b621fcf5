#pragma once
// The one routine through which every shape, index and precondition check reports.

#include <sstream>
#include <stdexcept>

[[noreturn]] inline void assert_failed(const char* expression, const char* file, int line,
                                       const char* function)
{
    std::ostringstream message;
    message << "assertion failed: " << expression << " (" << file << ":" << line << ":"
            << function << ")";
    throw std::runtime_error(message.str());
}

// Check in the enclosing function, reported under its own name.
#define KORVANE_CHECK(condition) KORVANE_CHECK_IN(condition, __func__)

// Check reported under an explicit function name (operators, lambdas, members whose
// __func__ is not the name the message should carry).
#define KORVANE_CHECK_IN(condition, function)                                                \
    do {                                                                                     \
        if (!(condition)) assert_failed(#condition, __FILE__, __LINE__, function);           \
    } while (false)
