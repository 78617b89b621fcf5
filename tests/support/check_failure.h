#pragma once
// Matching the message of a failed check, line number aside.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

// The text a failed check carries, with the line replaced by "#".
inline std::string without_line(const std::string& message)
{
    static const std::regex line(":[0-9]+:");
    return std::regex_replace(message, line, ":#:");
}

inline std::string check_message(const std::string& expression, const std::string& file,
                                 const std::string& function)
{
    return "assertion failed: " + expression + " (" + file + ":#:" + function + ")";
}

// Runs the statement and expects the check expression/file/function to fail.
#define EXPECT_CHECK_FAILS(statement, expression, file, function)                            \
    do {                                                                                     \
        try {                                                                                \
            statement;                                                                       \
            ADD_FAILURE() << "expected the check " << (expression) << " to fail";            \
        } catch (const std::runtime_error& error) {                                          \
            EXPECT_EQ(without_line(error.what()), check_message(expression, file, function)); \
        }                                                                                    \
    } while (false)

// Runs the statement and expects a std::runtime_error with exactly this message.
#define EXPECT_RUNTIME_ERROR(statement, text)                                                \
    do {                                                                                     \
        try {                                                                                \
            statement;                                                                       \
            ADD_FAILURE() << "expected std::runtime_error: " << (text);                      \
        } catch (const std::runtime_error& error) {                                          \
            EXPECT_EQ(std::string(error.what()), std::string(text));                         \
        }                                                                                    \
    } while (false)
