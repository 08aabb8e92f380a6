/*
 * Runs lookPathIn over a table of PATH values and compares the path found, or the error text, with
 * what the row expects; a separate test checks that lookPath takes its list from the PATH
 * variable. A scratch tree built once for the suite holds one directory per kind of candidate, and
 * the cases read it without changing it. Rows name those directories with a placeholder that is
 * replaced while the test runs, because the location of the tree is not known when the table is
 * built.
 */
#include "server/generators/path_lookup.hpp"

#include <gtest/gtest.h>

#include "server/generators/test_support.hpp"

namespace kavra {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// "@" in a PATH value or an expected result stands for the scratch directory.
struct LookupCase {
    const char* title;
    const char* pathValue;  // nullptr: PATH unset
    const char* expected;   // nullptr: not found
};

// Results are the entry, a slash and the name, not normalised: "@/a/" gives "@/a//prog", and an
// empty entry gives "./prog" rather than an absolute path. Rows with a refused candidate before a
// good one show that the search goes on after a refusal.
const LookupCase lookupCases[] = {
    {"unset", nullptr, nullptr},
    {"empty", "", nullptr},
    {"nothing qualifies", "@/plain:@/dir:@/missing", nullptr},
    {"found", "@/a", "@/a/prog"},
    {"non-executable skipped", "@/plain:@/a", "@/a/prog"},
    {"directory skipped even with execute bits", "@/dir:@/a", "@/a/prog"},
    {"missing entry skipped", "@/missing:@/a", "@/a/prog"},
    {"first match wins", "@/b:@/a", "@/b/prog"},
    {"group execute bit is enough", "@/plain:@/group", "@/group/prog"},
    {"other execute bit is enough", "@/plain:@/other", "@/other/prog"},
    {"symlink to executable followed", "@/link", "@/link/prog"},
    {"symlink to directory skipped", "@/dirlink:@/a", "@/a/prog"},
    {"dangling symlink skipped", "@/dangling:@/a", "@/a/prog"},
    {"empty entry in the middle is the working directory", "@/plain::@/a", "./prog"},
    {"leading empty entry", ":@/a", "./prog"},
    {"trailing empty entry", "@/plain:", "./prog"},
    {"lone colon", ":", "./prog"},
    {"entry with trailing slash", "@/a/", "@/a//prog"},
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.title; }

class PathLookupTest : public ::testing::TestWithParam<LookupCase> {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        const fs::path& r = root_->path();
        writeFile(r / "a/prog", "#!/bin/sh\n", fs::perms(0755));
        writeFile(r / "b/prog", "#!/bin/sh\n", fs::perms(0700));
        writeFile(r / "plain/prog", "#!/bin/sh\n", fs::perms(0644));
        // The sole execute bit is the group's, so the mode denies execution to the owner. The row
        // still expects a match: any execute bit counts, not whether this user may run the file.
        writeFile(r / "group/prog", "#!/bin/sh\n", fs::perms(0010));
        writeFile(r / "other/prog", "#!/bin/sh\n", fs::perms(0001));
        writeFile(r / "cwd/prog", "#!/bin/sh\n", fs::perms(0755));
        fs::create_directories(r / "dir/prog");
        // On a directory the execute bits mean search permission, so the mode alone would let this
        // candidate through; the file type has to be checked as well.
        fs::permissions(r / "dir/prog", fs::perms(0777));
        fs::create_directories(r / "link");
        fs::create_symlink(r / "a/prog", r / "link/prog");
        fs::create_directories(r / "dirlink");
        fs::create_symlink(r / "dir/prog", r / "dirlink/prog");
        fs::create_directories(r / "dangling");
        // The target is never created, so following this link finds no file.
        fs::create_symlink(r / "nowhere", r / "dangling/prog");
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static std::string expand(const char* text) {
        std::string out;
        for (const char* c = text; *c; ++c) {
            if (*c == '@') out += root_->path().string();
            else out += *c;
        }
        return out;
    }
    static TempDir* root_;
};

TempDir* PathLookupTest::root_ = nullptr;

TEST_P(PathLookupTest, FindsTheFirstQualifyingCandidate) {
    const LookupCase& c = GetParam();
    // Empty entries resolve against the working directory, which holds its own prog.
    ScopedCwd inCwd(root_->path() / "cwd");
    // Unset and empty both become an empty string here, so the next line passes the null pointer
    // separately. The string is a local because c_str() must stay valid during the call.
    std::string pathValue = c.pathValue ? expand(c.pathValue) : std::string();
    LookupResult found = lookPathIn("prog", c.pathValue ? pathValue.c_str() : nullptr);
    if (c.expected) {
        // The streamed text is evaluated only if the expectation fails, so an absent error is not
        // dereferenced.
        EXPECT_FALSE(found.error) << found.error->text;
        EXPECT_EQ(found.path, expand(c.expected));
    } else {
        ASSERT_TRUE(found.error);
        EXPECT_EQ(found.error->text, "exec: \"prog\": executable file not found in $PATH");
        EXPECT_EQ(found.path, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathLookupTest, ::testing::ValuesIn(lookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& info) {
                             std::string name;
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "lone colon" becomes lone_colon. Titles must still differ after
                             // the replacement.
                             for (const char* c = info.param.title; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// The environment's own PATH is what lookPath reads, unset and empty included.
TEST(PathLookupEnvironment, ReadsThePathVariable) {
    TempDir dir;
    writeFile(dir.path() / "gst-launch-1.0", "#!/bin/sh\n", fs::perms(0755));
    {
        ScopedEnv path("PATH", dir.path().c_str());
        LookupResult found = lookPath("gst-launch-1.0");
        EXPECT_EQ(found.path, (dir.path() / "gst-launch-1.0").string());
    }
    // The cast gives both list elements the type const char*; a bare nullptr beside "" would not
    // deduce.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv path("PATH", value);
        LookupResult found = lookPath("gst-launch-1.0");
        ASSERT_TRUE(found.error);
        EXPECT_EQ(found.error->text,
                  "exec: \"gst-launch-1.0\": executable file not found in $PATH");
    }
}

}  // namespace
}  // namespace kavra
