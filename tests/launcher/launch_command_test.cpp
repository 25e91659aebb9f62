#include "launcher/launch_command.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using launcher::BuildLaunchCommand;
using launcher::kBrowserPathBytes;
using launcher::kCommandBufferBytes;
using launcher::Refusal;

constexpr char kBrowser[] = "C:\\Program Files\\Internet Explorer\\iexplore.exe";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The command for kBrowser and the given URL.
std::string CommandFor(const std::string& url) { return Quoted(kBrowser) + " " + Quoted(url); }

struct CommandCase {
  const char* name;
  std::string fileText;
  std::string url;
};

class LaunchCommandForms : public ::testing::TestWithParam<CommandCase> {};

TEST_P(LaunchCommandForms, BuildsTheUrlOfTheFile) {
  const auto command = BuildLaunchCommand(kBrowser, GetParam().fileText);
  ASSERT_TRUE(std::holds_alternative<std::string>(command));
  EXPECT_EQ(std::get<std::string>(command), CommandFor(GetParam().url));
}

INSTANTIATE_TEST_SUITE_P(
    FileTexts, LaunchCommandForms,
    ::testing::Values(
        CommandCase{"PackageUpperCase", R"(C:\Books\Guide.QZV)", "x-qzv://C:/Books/Guide.QZV/"},
        CommandCase{"PackageMixedCase", R"(C:\Books\Guide.aMb)", "x-qzv://C:/Books/Guide.aMb/"},
        CommandCase{"PlainFile", R"(C:\Books\page.html)", "x-qzv://C:/Books/page.html"},
        CommandCase{"NoExtension", R"(C:\Books\README)", "x-qzv://C:/Books/README"},
        CommandCase{"QuotedNameWithBlank", R"("C:\My Files\page.htm")",
                    "x-qzv://C:/My Files/page.htm"},
        CommandCase{"QuotedNameUnclosed", R"("C:\My Files\a.qzv)", "x-qzv://C:/My Files/a.qzv/"},
        CommandCase{"WordsAfterQuoteDropped", R"("C:\a.amb" C:\b.htm more)", "x-qzv://C:/a.amb/"},
        CommandCase{"SeveralLeadingQuotes", R"("""C:\a.amb"" x)", "x-qzv://C:/a.amb/"},
        CommandCase{"UnquotedBlankDoesNotSplit", R"(C:\a.qzv C:\b.htm)",
                    "x-qzv://C:/a.qzv C:/b.htm"},
        CommandCase{"DotInFolderName", R"(C:\dir.qzv\notes)", "x-qzv://C:/dir.qzv/notes"},
        CommandCase{"TrailingBlankAfterPackage", R"(C:\a.qzv )", "x-qzv://C:/a.qzv "},
        CommandCase{"NotPercentEncoded", R"(C:\a b#c%20d.htm)", "x-qzv://C:/a b#c%20d.htm"},
        CommandCase{"PackageLookalikeExtension", R"(C:\a.qzvx)", "x-qzv://C:/a.qzvx"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST(LaunchCommand, BrowserPathIsInsertedAsStored) {
  // A path stored with quotes of its own is not cleaned up.
  const auto command = BuildLaunchCommand("\"C:\\IE\\iexplore.exe\"", "C:\\a.htm");
  ASSERT_TRUE(std::holds_alternative<std::string>(command));
  EXPECT_EQ(std::get<std::string>(command), R"(""C:\IE\iexplore.exe"" "x-qzv://C:/a.htm")");
}

struct RefusalCase {
  const char* name;
  std::string fileText;
  Refusal reason;
};

class LaunchCommandRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LaunchCommandRefusals, StartsNothing) {
  const auto command = BuildLaunchCommand(kBrowser, GetParam().fileText);
  ASSERT_TRUE(std::holds_alternative<Refusal>(command));
  EXPECT_EQ(std::get<Refusal>(command), GetParam().reason);
}

// Whatever a quote left in the file text would pass to the browser as
// arguments of its own.
INSTANTIATE_TEST_SUITE_P(
    FileTexts, LaunchCommandRefusals,
    ::testing::Values(RefusalCase{"QuotesOnly", R"(""")", Refusal::kQuoteInFileName},
                      RefusalCase{"SingleQuote", R"(")", Refusal::kQuoteInFileName},
                      RefusalCase{"QuoteInTheMiddle", R"(C:\a.htm" -extoff "C:\b.htm)",
                                  Refusal::kQuoteInFileName},
                      RefusalCase{"TrailingQuote", R"(C:\a.amb")", Refusal::kQuoteInFileName},
                      RefusalCase{"LongCommandLineText", std::string(4000, 'a') + ".amb",
                                  Refusal::kCommandTooLong}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The command with its terminator must fit the command buffer exactly.
TEST(LaunchCommand, CommandFillingItsBufferIsAcceptedOneMoreIsRefused) {
  const std::string framing = CommandFor("x-qzv://");
  const std::size_t room = kCommandBufferBytes - 1 - framing.size();

  const std::string fitting(room, 'f');
  const auto accepted = BuildLaunchCommand(kBrowser, fitting);
  ASSERT_TRUE(std::holds_alternative<std::string>(accepted));
  EXPECT_EQ(std::get<std::string>(accepted).size(), kCommandBufferBytes - 1);

  EXPECT_EQ(std::get<Refusal>(BuildLaunchCommand(kBrowser, fitting + "f")),
            Refusal::kCommandTooLong);
  // The slash of the package form counts as well.
  const std::string package = std::string(room - 4, 'f') + ".qzv";
  EXPECT_EQ(std::get<Refusal>(BuildLaunchCommand(kBrowser, package)), Refusal::kCommandTooLong);
  EXPECT_TRUE(std::holds_alternative<std::string>(BuildLaunchCommand(kBrowser, package.substr(1))));
}

TEST(LaunchCommand, BrowserPathMustFitItsBuffer) {
  const std::string longest(kBrowserPathBytes - 1, 'b');
  EXPECT_TRUE(std::holds_alternative<std::string>(BuildLaunchCommand(longest, "C:\\a.htm")));
  EXPECT_EQ(std::get<Refusal>(BuildLaunchCommand(longest + "b", "C:\\a.htm")),
            Refusal::kBrowserPathTooLong);
}

TEST(LaunchCommand, EveryRefusalHasItsOwnMessage) {
  const std::string_view quote = launcher::RefusalMessage(Refusal::kQuoteInFileName);
  const std::string_view command = launcher::RefusalMessage(Refusal::kCommandTooLong);
  const std::string_view browser = launcher::RefusalMessage(Refusal::kBrowserPathTooLong);
  EXPECT_NE(quote.find("double quote"), std::string_view::npos);
  EXPECT_NE(command.find("too long"), std::string_view::npos);
  EXPECT_NE(browser.find("browser path"), std::string_view::npos);
  EXPECT_NE(quote, command);
  EXPECT_NE(command, browser);
}

}  // namespace
