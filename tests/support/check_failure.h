/*
 * Provides two test macros that run a statement and compare the std::runtime_error it throws with
 * an expected message. One compares the message exactly. The other compares it as a failed check
 * with its line number masked out, so the expectations do not depend on where the check sits in
 * its file.
 */
#pragma once
// Matching the message of a failed check, line number aside.

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

// The text a failed check carries, with every ":<digits>:" (the line) replaced by ":#:".
inline std::string without_line(const std::string& message)
{
    std::string result;
    for (std::size_t i = 0; i < message.size(); ++i) {
        std::size_t j = i + 1;
        while (message[i] == ':' && j < message.size() && std::isdigit(static_cast<unsigned char>(message[j]))) ++j;
        // A run of digits between two colons becomes ':#', and the loop resumes at the closing
        // colon, which is copied as usual. Example: 'a:12:b' gives 'a:#:b', and 'a:1:2:b' gives
        // 'a:#:#:b' because each closing colon can open the next run.
        if (message[i] == ':' && j > i + 1 && j < message.size() && message[j] == ':') {
            result += ":#";
            i = j - 1;
        } else {
            // Colons without digits, and digits not closed by a colon, are copied unchanged.
            result += message[i];
        }
    }
    return result;
}

inline std::string check_message(const std::string& expression, const std::string& file,
                                 const std::string& function)
{
    // Builds the check's message layout with the line written as '#', to compare against
    // without_line of the real message.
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
