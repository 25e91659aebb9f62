// The registration script's interpreter against a registry in memory: the
// DLL's own script forwards and backwards, a table of small scripts with the
// registry changes each must make, and texts it must refuse.
#include "registry/registry_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/com/expected_registration.h"

namespace {

// The build passes the script's path as a Unix path; Wine shows the Unix
// root as Z:.
std::string SourceScript() {
  std::string path = AMBREL_REGISTRATION_SCRIPT;
#ifdef _WIN32
  path = "Z:" + path;
#endif
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(script.empty()); }

  HRESULT Run(bool forwards, const std::string& text) {
    return RunRegistryScript(text, {{"MODULE", modulePath}}, registry, forwards);
  }
  HRESULT Run(bool forwards) { return Run(forwards, script); }

  // The keys and values removed by the logged changes, in their order.
  std::vector<std::string> Removals() {
    std::vector<std::string> removals;
    for (const std::string& change : registry.TakeLog()) {
      if (change.starts_with("delete ") || change.starts_with("unset ")) {
        removals.push_back(change);
      }
    }
    return removals;
  }

  std::string script = SourceScript();
  std::string modulePath = "C:\\it's here\\ambpp.dll";
  MemoryRegistry registry;
};

TEST_F(ScriptTest, ForwardsWritesEveryKeyAndValueWithThePathUnquoted) {
  EXPECT_EQ(S_OK, Run(true));
  EXPECT_EQ(ExpectedClassKeys(modulePath), registry.keys);
}

TEST_F(ScriptTest, BackwardsRemovesChildrenFirstAndKeepsClsid) {
  ASSERT_EQ(S_OK, Run(true));
  registry.TakeLog();
  EXPECT_EQ(S_OK, Run(false));
  std::vector<std::string> expected = {
      "delete ambrel.Handler.1\\CLSID",
      "delete ambrel.Handler.1",
      "delete ambrel.Handler\\CLSID",
      "delete ambrel.Handler\\CurVer",
      "delete ambrel.Handler",
      "delete " + kClassKey + "\\ProgID",
      "delete " + kClassKey + "\\VersionIndependentProgID",
      "unset " + kClassKey + "\\InprocServer32:ThreadingModel",
      "delete " + kClassKey + "\\InprocServer32",
      "delete " + kClassKey + "\\TypeLib",
      "delete " + kClassKey,
  };
  EXPECT_EQ(expected, Removals());
  EXPECT_EQ((Tree{{"CLSID", {}}}), registry.keys);
}

TEST_F(ScriptTest, BackwardsKeepsKeysAboveForeignSubkeysAndSkipsMissingKeys) {
  registry.keys = {{"ambrel.Handler", {{"", "x"}}},
                   {"ambrel.Handler\\CLSID", {}},
                   {"ambrel.Handler\\Foreign", {}},
                   {"CLSID", {}},
                   {"CLSID\\{other}", {}}};
  EXPECT_EQ(S_OK, Run(false));
  EXPECT_EQ((Tree{{"ambrel.Handler", {{"", "x"}}},
                  {"ambrel.Handler\\Foreign", {}},
                  {"CLSID", {}},
                  {"CLSID\\{other}", {}}}),
            registry.keys);
}

TEST_F(ScriptTest, ForwardsRebuildsTheClassKeyOnly) {
  registry.keys = {{"CLSID", {}},
                   {kClassKey, {{"Stale", "z"}}},
                   {kClassKey + "\\Stale", {}},
                   {"ambrel.Handler", {}},
                   {"ambrel.Handler\\Foreign", {{"", "y"}}}};
  ASSERT_EQ(S_OK, Run(true));
  Tree expected = ExpectedClassKeys(modulePath);
  expected["ambrel.Handler\\Foreign"] = {{"", "y"}};
  EXPECT_EQ(expected, registry.keys);
}

TEST_F(ScriptTest, ValueThatCannotBeSetIsPassedOver) {
  registry.unsettable.insert(kClassKey + "\\InprocServer32:ThreadingModel");
  EXPECT_EQ(S_OK, Run(true));
  Tree expected = ExpectedClassKeys(modulePath);
  expected[kClassKey + "\\InprocServer32"].erase("ThreadingModel");
  EXPECT_EQ(expected, registry.keys);
}

TEST_F(ScriptTest, KeyThatCannotBeCreatedUndoesTheWholeScript) {
  registry.keys = {{"ambrel.Handler", {}}, {"ambrel.Handler\\Foreign", {}}};
  registry.uncreatable.insert(kClassKey + "\\InprocServer32");
  EXPECT_EQ(DISP_E_EXCEPTION, Run(true));
  EXPECT_EQ((Tree{{"ambrel.Handler", {{"", kDisplayName}}},
                  {"ambrel.Handler\\Foreign", {}},
                  {"CLSID", {}}}),
            registry.keys);
}

// Unregistering while the other word size's DLL is registered: only the keys
// below CLSID go, the prog ids they share stay.
TEST_F(ScriptTest, BackwardsThroughTheClassKeysOnlyLeavesTheSharedKeys) {
  ASSERT_EQ(S_OK, Run(true));
  ClassKeysOnly classKeys(registry);
  EXPECT_EQ(S_OK, RunRegistryScript(script, {{"MODULE", modulePath}}, classKeys, false));
  Tree expected = ExpectedClassKeys(modulePath);
  std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("CLSID\\"); });
  EXPECT_EQ(expected, registry.keys);
}

// Each script from an empty registry, with every change it must ask for in
// order.
TEST_F(ScriptTest, ScriptsMakeTheirChangesInOrder) {
  struct Case {
    const char* text;
    bool forwards;
    Tree before;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"HKCR { }", true, {}, {}},
      {"HKCR { 'a' }", true, {}, {"open a"}},
      {"HKCR { 'a' = 'x' { value 'n' = 'v' 'b' = '' } }",
       true,
       {},
       {"open a", "set a:=x", "set a:n=v", "open a\\b", "set a\\b:="}},
      // Siblings in their order, each key before what it holds.
      {"HKCR { 'a' { 'b' { 'c' } } 'd' }",
       true,
       {},
       {"open a", "open a\\b", "open a\\b\\c", "open d"}},
      // A replaced key goes with its whole tree before it is written again.
      {"HKCR { replace 'a' = 'x' }", true, {{"a", {}}}, {"delete tree a", "open a", "set a:=x"}},
      {"HKCR { keep 'a' { 'b' } }", true, {}, {"open a", "open a\\b"}},
      // Backwards: children first, listed values before their key, kept keys
      // stay, missing keys are skipped with what they hold.
      {"HKCR { 'a' { value 'n' = 'v' 'b' } }",
       false,
       {{"a", {{"n", "v"}}}, {"a\\b", {}}},
       {"delete a\\b", "unset a:n", "delete a"}},
      {"HKCR { keep 'a' { 'b' } }", false, {{"a", {}}, {"a\\b", {}}}, {"delete a\\b"}},
      {"HKCR { 'missing' { 'b' } 'a' }", false, {{"a", {}}}, {"delete a"}},
      {"HKCR { 'a' }", false, {{"a", {}}, {"a\\foreign", {}}}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    registry.keys = test.before;
    registry.TakeLog();
    EXPECT_EQ(S_OK, Run(test.forwards, test.text));
    EXPECT_EQ(test.changes, registry.TakeLog());
  }
}

// A broken text writes nothing and removes what it names up to the break.
TEST_F(ScriptTest, MalformedScriptRunsBackwardsAndFails) {
  const Tree before = {{"a", {{"", "old"}}}, {"a\\b", {}}};
  struct Case {
    const char* text;
    bool namesA;
  };
  const Case cases[] = {
      {"HKCR { 'a' = 'x' { 'b' } 'c' = ", true},       // ends inside a key
      {"HKCR { 'a' { 'b' = 'unterminated } }", true},  // string never closed
      {"HKCR { 'a' { 'b' } sometimes 'c' }", true},    // unknown mark
      {"HKCR { 'a' { 'b' } } }", true},                // brace too many
      {"HKCR { 'a' { 'b' } value 'v' = 'x' }", true},  // value outside a key
      {"HKCR { 'a' { 'b' value 'v' 'x' } }", true},    // value without '='
      {"HKCR { 'a' { 'b' } '' }", true},               // key without a name
      {"HKCR { 'a' { 'b' } keep }", true},             // mark without a key
      {"HKCR { 'a' { 'b' } 'c' = 'x' = 'y' }", true},  // two defaults
      {"HKCR { 'a' { 'b' } @ }", true},                // character of no token
      {"HKCR { 'a' { 'b' } } HKCR { }", true},         // text after the root
      {"HKLM { 'a' { 'b' } }", false},                 // root other than HKCR
      {"HKCR 'a'", false},                             // root without a block
      {"", false},                                     // no root at all
  };
  for (const Case& broken : cases) {
    SCOPED_TRACE(broken.text);
    for (bool forwards : {true, false}) {
      registry.keys = before;
      EXPECT_EQ(DISP_E_EXCEPTION, Run(forwards, broken.text));
      EXPECT_EQ(broken.namesA ? Tree{} : before, registry.keys);
    }
  }
}

// Keys nest as deep as the system's registry allows and no deeper, so that a
// text cannot take the reader's stack.
TEST_F(ScriptTest, KeysNestAtMost512Deep) {
  auto nested = [](int depth) {
    std::string text = "HKCR {";
    for (int i = 0; i < depth; ++i) text += " 'k' {";
    for (int i = 0; i <= depth; ++i) text += " }";
    return text;
  };
  EXPECT_EQ(S_OK, Run(true, nested(512)));
  EXPECT_EQ(512u, registry.keys.size());
  EXPECT_EQ(DISP_E_EXCEPTION, Run(true, nested(513)));
  EXPECT_TRUE(ParseRegistryScript(nested(100000), {}).malformed);
}

TEST(ScriptParserTest, QuotesAndPlaceholders) {
  ParsedScript parsed = ParseRegistryScript(
      "# comment\nHKCR { keep 'it''s' = '%A%-%B%-%A%-%%-100%' { value 'n' = '%B%' } }",
      {{"A", "x'y"}, {"B", "%A%"}});
  ASSERT_FALSE(parsed.malformed);
  ASSERT_EQ(1u, parsed.keys.size());
  const ScriptKey& key = parsed.keys[0];
  EXPECT_EQ("it's", key.name);
  EXPECT_TRUE(key.neverRemove);
  // A replacement is not scanned again, and a '%' that names nothing stays.
  EXPECT_EQ("x'y-%A%-x'y-%%-100%", key.defaultData);
  ASSERT_EQ(1u, key.values.size());
  EXPECT_EQ("%A%", key.values[0].data);
}

}  // namespace
