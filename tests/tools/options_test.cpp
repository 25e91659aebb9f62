// The command-line reader every command uses: options from a table, "--",
// help, and the refusals with the texts users see.
#include "tools/ambrel/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ambrel/command_error.h"

namespace {

// What one run of the parser left behind: `help`, operands or an error text. The flags that the
// handlers set before a refusal stay set beside the error.
struct Parsed {
  bool help = false;
  std::vector<std::string> operands;
  std::string error;  // the CommandError's text, if one was thrown
  bool force = false;
  std::string out;
};

// Takes its arguments by value, since `argv` needs writable text that stays alive during the call.
// The handlers write straight into `parsed` through the reference they capture.
Parsed Parse(std::vector<std::string> arguments, bool onlyDoubleDash = false) {
  Parsed parsed;
  // A null second field marks an option that takes no value; otherwise it is the refusal shown
  // when the value is missing.
  const CommandOption table[] = {
      {"--force", nullptr, [&](const char*) { parsed.force = true; }},
      {"--out", "--out needs a folder", [&](const char* value) { parsed.out = value; }},
      {"--password-file", "--password-file needs a file", [](const char*) {}},
      {"--level", "--level needs a number",
       [](const char* value) {
         // A handler refuses a value by throwing, and the error reaches the catch below through
         // the parser.
         if (std::string(value) != "1") throw CommandError("--level takes 1");
       }},
  };
  // Holds pointers into `arguments`, which must not change from here on. There is no program name
  // in front: the first element is already an argument.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  try {
    const auto operands = ParseCommandLine(
        {.command = "try", .options = table, .onlyDoubleDashOptions = onlyDoubleDash},
        static_cast<int>(argv.size()), argv.data());
    // No operand list at all means that help was asked; an empty list does not.
    parsed.help = !operands;
    if (operands) parsed.operands.assign(operands->begin(), operands->end());
  } catch (const CommandError& error) {
    // Checked here, so that each refusal in the tests below must also carry status 1.
    EXPECT_EQ(error.Status(), 1);
    parsed.error = error.what();
  }
  return parsed;
}

using Operands = std::vector<std::string>;

TEST(CommandLineTest, OptionsAndOperandsInAnyOrder) {
  const Parsed parsed = Parse({"a", "--force", "--out", "dir", "-", "b"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.force);
  EXPECT_EQ(parsed.out, "dir");
  EXPECT_EQ(parsed.operands, (Operands{"a", "-", "b"}));
}

TEST(CommandLineTest, DoubleDashEndsTheOptions) {
  // The first "--" is dropped and the second is an operand. "--out" after it takes no value, so
  // `out` stays empty.
  const Parsed parsed = Parse({"--force", "--", "--out", "-x", "--"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.operands, (Operands{"--out", "-x", "--"}));
}

TEST(CommandLineTest, HelpIsAskedAnywhereBeforeTheOptionsEnd) {
  EXPECT_TRUE(Parse({"a", "--help"}).help);
  // "-x" is an operand in this mode, yet "-h" still asks for help.
  EXPECT_TRUE(Parse({"a", "-x", "-h"}, true).help);
  EXPECT_FALSE(Parse({"--", "--help"}).help);
  EXPECT_FALSE(Parse({"a", "--", "-h"}, true).help);
}

TEST(CommandLineTest, WhereOnlyDoubleDashStartsAnOptionOperandsMayStartWithADash) {
  // A query's '-word' or a relative URL among the options, before and after.
  const Parsed parsed = Parse({"-x", "--force", "a", "-y", "--out", "-dir", "+z"}, true);
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.force);
  EXPECT_EQ(parsed.out, "-dir");
  EXPECT_EQ(parsed.operands, (Operands{"-x", "a", "-y", "+z"}));
}

TEST(CommandLineTest, RefusalsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> arguments;
    bool onlyDoubleDash;
    std::string error;
  } cases[] = {
      {{"--wide"}, false, "unknown option '--wide' (see 'ambrel try --help')"},
      {{"-w"}, false, "unknown option '-w' (see 'ambrel try --help')"},
      {{"a", "--out"}, false, "--out needs a folder"},
      {{"--level", "2"}, false, "--level takes 1"},
      {{"--password", "secret"},
       false,
       "the password is never taken on the command line; use --password-file FILE"},
      {{"--password-file=x"},
       false,
       "the password is never taken on the command line; use --password-file FILE"},
      {{"--wide"}, true, "unknown option '--wide' (see 'ambrel try --help')"},
      {{"a", "-x", "--wide"}, true, "unknown option '--wide' (see 'ambrel try --help')"},
  };
  // In the last case "-x" passes as an operand, so the refusal names "--wide".
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.arguments, c.onlyDoubleDash).error, c.error) << c.arguments[0];
  }
}

}  // namespace
