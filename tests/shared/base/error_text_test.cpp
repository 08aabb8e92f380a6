/*
 * Checks how errnoText and errorText word system errors for the log: an ordinary first word loses
 * its capital, and an errno value reads the same whether it comes from the standard library or
 * from Boost.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "shared/base/error_text.hpp"

namespace kavra {
namespace {

TEST(ErrorText, LowerCasesAnOrdinaryFirstWordAndKeepsAcronyms) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {EADDRINUSE, "address already in use"},
        {EPIPE, "broken pipe"},
        {EMFILE, "too many open files"},
        {EIO, "input/output error"},
    };
    for (const Case& c : cases) EXPECT_EQ(errnoText(c.code), c.text) << c.code;
}

TEST(ErrorText, SystemErrorsOfEitherCategoryReadTheSame) {
    EXPECT_EQ(errorText(std::error_code(ECONNRESET, std::system_category())), "connection reset by peer");
    EXPECT_EQ(errorText(boost::system::error_code(ECONNRESET, boost::system::system_category())),
              "connection reset by peer");
    EXPECT_EQ(errorText(boost::system::error_code(boost::asio::error::connection_reset)), "connection reset by peer");
    // Asio's end of file is no errno value and has a category of its own; its message is passed on
    // unchanged.
    EXPECT_EQ(errorText(boost::system::error_code(boost::asio::error::eof)),
              boost::system::error_code(boost::asio::error::eof).message());
}

}  // namespace
}  // namespace kavra
