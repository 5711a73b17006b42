/*
 * Checks which download instructions ParseDownloadInstruction accepts, what it refuses and with
 * which text, and how RelativeOutputPath joins a folder and a file name. Most cases start from one
 * of three valid JSON texts, change a few fields with a merge patch, decode the result and pass it
 * to the parser. Refusals are compared by their full error text, accepted instructions by the
 * fields of the returned plan. The tests share only these constant texts and two helpers, so they
 * can run in any order.
 */
#include "download/instruction.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace qm::download {
namespace {

// The blanks around the address are deliberate: SingleDefaults expects them to be trimmed. There
// is no output folder, so a download path passed beside the instruction can supply it.
const char* kSingle =
    R"({"mode":"single","video_url":" http://h/f.mkv ","output":{"filename_video":"f.mkv"}})";
// Host, channel, bot and output name carry blanks to exercise trimming. download_method and
// irc.filename are left out so that their defaults show up in XDCCPlan.
const char* kXDCC = R"({"mode":"xdcc","irc":{"host":" irc.example.net ","port":6697,"tls":true,
  "channel":" #chan ","bot":" Bot ","package":3},"output":{"dir":"shows","filename_video":" movie.mkv "}})";
// Valid although "!bot" differs in case from "Bot", "#CHAN" from "#chan", and the source id mixes
// upper and lower case. It has no package, because the mere presence of one is refused for this
// method.
const char* kCommand = R"({"mode":"xdcc","download_method":"irc_command",
  "source_id":"0f8FAD5B-d9cb-469f-a165-70867728950e",
  "irc":{"host":"irc.example.net","port":6697,"channel":"#chan","bot":"Bot","filename":"movie.mkv",
  "command_target_kind":"channel","command_target":"#CHAN","download_command":"!bot movie.mkv"},
  "output":{"dir":"shows/a","filename_video":"movie.mkv"}})";

// The patch follows JSON merge rules: nested objects merge key by key, null removes a key, and an
// array replaces the old one whole. So {"irc":{"package":null}} drops only the package, while
// {"irc":null} drops the whole block. A failed decode is recorded as a test failure even if the
// default instruction returned then happens to give the expected result.
api::DownloadInstruction instruction(const char* base, const Json& patch) {
  Json j = *parseJson(base);
  j.merge_patch(patch);
  auto in = api::decode<api::DownloadInstruction>(dumpCompact(j));
  EXPECT_TRUE(in) << in.error().text();
  return in ? *in : api::DownloadInstruction{};
}

// The text must be valid JSON, since the result is dereferenced unchecked. Bare values work too:
// PackageForms passes in numbers and quoted strings.
Json P(const char* text) {
  return *parseJson(text);
}

// When an instruction has several faults, the first check to fail decides the text. The first row
// has both an unsupported mode and no output, and the output is reported; "no channel" also blanks
// the bot, and the channel is reported.
TEST(ParseDownloadInstruction, RefusalsInTheirOrder) {
  // Base64 of 32 bytes, the length of a SHA-256 digest, so the row using it is refused for
  // carrying a pin at all and not for a malformed one.
  const std::string pin = base64Encode(std::string(32, 'k'));
  struct Row {
    const char* name;
    const char* base;
    Json patch;
    const char* err;
  };
  // Rows that alter the bot or file name usually alter download_command as well, so that the
  // mismatch check is not the only possible cause. Package values such as 2.5, "abc" and true must
  // survive decoding, because the parser is what has to refuse them. The text 9223372036854775808
  // is one above the largest signed 64-bit value. A blank package counts as missing for a numbered
  // pack, yet even an empty one is refused for a command. In "a\\..\\..\\b" the second step up
  // leaves the starting folder.
  const Row rows[] = {
      {"no output block, unsupported mode", kSingle, P(R"({"mode":"ftp","output":null})"),
       "missing output.filename_video"},
      {"blank file name", kXDCC, P(R"({"output":{"filename_video":"  "}})"), "missing output.filename_video"},
      {"upper-case xdcc", kXDCC, P(R"({"mode":" XDCC "})"), "unsupported instruction.mode: XDCC"},
      {"http with a blank method", kSingle, P(R"({"download_method":" "})"), "invalid http download_method"},
      {"http without address", kSingle, P(R"({"video_url":" "})"), "missing instruction.video_url"},
      {"no irc block", kXDCC, P(R"({"irc":null})"), "missing instruction.irc"},
      {"no channel", kXDCC, P(R"({"irc":{"channel":" ","bot":""}})"), "missing irc.channel"},
      {"no bot", kXDCC, P(R"({"irc":{"bot":" "}})"), "missing irc.bot"},
      {"pinned without tls", kXDCC, P(R"({"irc":{"tls":false,"tls_verification":"pinned"}})"),
       "irc_tls_policy_requires_tls"},
      {"pin with strict", kXDCC, Json{{"irc", {{"tls_spki_pin_sha256", pin}}}}, "irc_tls_unexpected_pin"},
      {"unknown method", kXDCC, P(R"({"download_method":" fserve "})"),
       "unsupported irc download_method: fserve"},
      {"package 0", kXDCC, P(R"({"irc":{"package":0}})"), "invalid irc.package"},
      {"package -1", kXDCC, P(R"({"irc":{"package":-1}})"), "invalid irc.package"},
      {"package 2.5", kXDCC, P(R"({"irc":{"package":2.5}})"), "invalid irc.package"},
      {"package abc", kXDCC, P(R"({"irc":{"package":"abc"}})"), "invalid irc.package"},
      {"package 0x10", kXDCC, P(R"({"irc":{"package":"0x10"}})"), "invalid irc.package"},
      {"package true", kXDCC, P(R"({"irc":{"package":true}})"), "invalid irc.package"},
      {"package too big", kXDCC, P(R"({"irc":{"package":"9223372036854775808"}})"), "invalid irc.package"},
      {"package absent", kXDCC, P(R"({"irc":{"package":null}})"), "missing irc.package"},
      {"package blanks", kXDCC, P(R"({"irc":{"package":"   "}})"), "missing irc.package"},
      {"command with package 0", kCommand, P(R"({"irc":{"package":0}})"),
       "irc_command cannot carry pack number"},
      {"command with empty package", kCommand, P(R"({"irc":{"package":""}})"),
       "irc_command cannot carry pack number"},
      {"source id with a trailing blank", kCommand,
       P(R"({"source_id":"0f8fad5b-d9cb-469f-a165-70867728950e "})"), "invalid irc_command source"},
      {"bot of 31 characters", kCommand,
       P(R"({"irc":{"bot":"Baaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","download_command":"!Baaaaaaaaaaaaaaaaaaaaaaaaaaaaaa movie.mkv"}})"),
       "invalid irc_command source"},
      {"bot starting with a digit", kCommand,
       P(R"({"irc":{"bot":"1Bot","download_command":"!1Bot movie.mkv"}})"), "invalid irc_command source"},
      {"port out of range", kCommand, P(R"({"irc":{"port":65536}})"), "invalid irc_command source"},
      {"host with a blank", kCommand, P(R"({"irc":{"host":"irc. example"}})"), "invalid irc_command source"},
      {"two leading blanks", kCommand,
       P(R"({"irc":{"filename":"  movie.mkv","download_command":"!Bot   movie.mkv"}})"),
       "invalid irc_command filename"},
      {"trailing blank", kCommand,
       P(R"({"irc":{"filename":"movie.mkv ","download_command":"!Bot movie.mkv "}})"),
       "invalid irc_command filename"},
      {"file name with a slash", kCommand,
       P(R"({"irc":{"filename":"a/b.mkv","download_command":"!Bot a/b.mkv"}})"),
       "invalid irc_command filename"},
      {"command with a control", kCommand, P(R"({"irc":{"download_command":"!Bot movie.mkv\r\nQUIT"}})"),
       "invalid irc_command command"},
      {"command names another case of the file", kCommand,
       P(R"({"irc":{"download_command":"!Bot movie.MKV"}})"),
       "irc_command must match selected bot and filename"},
      {"command names another bot", kCommand, P(R"({"irc":{"download_command":"!Other movie.mkv"}})"),
       "irc_command must match selected bot and filename"},
      {"command without the bang", kCommand, P(R"({"irc":{"download_command":"Bot movie.mkv"}})"),
       "irc_command must match selected bot and filename"},
      {"target kind Channel", kCommand, P(R"({"irc":{"command_target_kind":"Channel"}})"),
       "unsupported irc_command target"},
      {"target another channel", kCommand, P(R"({"irc":{"command_target":"#other"}})"),
       "unsupported irc_command target"},
      {"output name with a colon", kCommand, P(R"({"output":{"filename_video":"c:movie.mkv"}})"),
       "unsafe irc_command output filename"},
      {"output folder climbing out", kCommand, P(R"({"output":{"dir":"a\\..\\..\\b"}})"),
       "unsafe irc_command output directory"},
      {"output folder absolute", kCommand, P(R"({"output":{"dir":"/srv"}})"),
       "unsafe irc_command output directory"},
      {"13 prerequisites", kXDCC,
       P(R"({"irc":{"prerequisite_channels":["#1","#2","#3","#4","#5","#6","#7","#8","#9","#10","#11","#12","#13"]}})"),
       "too many prerequisite channels"},
      {"prerequisite with a leading blank", kXDCC, P(R"({"irc":{"prerequisite_channels":[" #a"]}})"),
       "invalid prerequisite channel"},
      {"prerequisite of 82 bytes", kXDCC,
       Json{{"irc", {{"prerequisite_channels", {"#" + std::string(81, 'a')}}}}},
       "invalid prerequisite channel"},
      {"prerequisite without #", kXDCC, P(R"({"irc":{"prerequisite_channels":["chan"]}})"),
       "invalid prerequisite channel"},
      {"host and port 0", kXDCC, P(R"({"irc":{"port":0}})"), "missing irc.port"},
      {"neither host nor network", kXDCC, P(R"({"irc":{"host":" ","network":" "}})"),
       "missing irc.host and no legacy network fallback"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With no download path given, the folder can come only from the instruction's own output
    // block.
    auto got = ParseDownloadInstruction(std::nullopt, instruction(row.base, row.patch));
    // Must be fatal: the next lines read the error, which exists only on refusal. One wrongly
    // accepted row therefore ends the test, and the later rows are not run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), row.err);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

TEST(ParseDownloadInstruction, PackageForms) {
  // Each entry is JSON text, so 3 and 3.0 become numbers while the quoted ones become strings.
  // Blanks and a plus sign inside a string are tolerated, and a float passes when it is whole,
  // unlike 2.5 above.
  for (const char* form : {"3", "\"3\"", "\" 3 \"", "3.0", "\"+3\""}) {
    SCOPED_TRACE(form);
    auto got =
        ParseDownloadInstruction(std::nullopt, instruction(kXDCC, Json{{"irc", {{"package", P(form)}}}}));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->IRC->Package, 3);
  }
}

TEST(ParseDownloadInstruction, SingleDefaults) {
  // A blank mode falls back to "single", and the path argument is trimmed before it fills the
  // missing folder.
  auto got = ParseDownloadInstruction(
      std::string(" shows/a "),
      instruction(kSingle, P(R"({"mode":" ","expected_size":42,"dedupe_key":" k "})")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Mode, "single");
  EXPECT_EQ(got->VideoURL, "http://h/f.mkv");
  EXPECT_EQ(got->Output.Dir, "shows/a");
  EXPECT_EQ(got->ExpectedSize, 42);
  EXPECT_EQ(got->DedupeKey, "k");
  EXPECT_FALSE(got->IRC);
}

TEST(ParseDownloadInstruction, XDCCPlan) {
  // Channels are compared without regard to case and the first spelling wins: "#a" repeats "#A",
  // and the main channel "#B" is already listed as "#b", so two entries remain.
  auto got = ParseDownloadInstruction(std::nullopt, instruction(kXDCC, P(R"({"irc":{
      "prerequisite_channels":["#A","#b","#a"],"channel":"#B"}})")));
  ASSERT_TRUE(got) << got.error().text();
  // Refers into got, so it is meant for the checks before got is assigned again; later ones go
  // through got->IRC.
  const IRCInstruction& irc = *got->IRC;
  EXPECT_EQ(irc.Host, "irc.example.net");
  EXPECT_EQ(irc.Bot, "Bot");
  EXPECT_EQ(irc.DownloadMethod, "xdcc_numeric");
  EXPECT_EQ(irc.Filename, "movie.mkv");  // blank file name: the output's
  EXPECT_EQ(irc.PrerequisiteChannels, (std::vector<std::string>{"#A", "#b"}));
  EXPECT_EQ(got->Output.Dir, "shows");

  // Here the main channel is new to the list and is appended last. An explicit irc.filename keeps
  // its outer blanks, unlike host and bot.
  got = ParseDownloadInstruction(std::nullopt, instruction(kXDCC, P(R"({"irc":{
      "prerequisite_channels":["#A","#b","#a"],"channel":"#c","filename":" as sent "}})")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->IRC->PrerequisiteChannels, (std::vector<std::string>{"#A", "#b", "#c"}));
  EXPECT_EQ(got->IRC->Filename, " as sent ");

  // The legacy network address stands in for a missing host.
  got = ParseDownloadInstruction(std::nullopt,
                                 instruction(kXDCC, P(R"({"irc":{"host":"","network":"irc://old"}})")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->IRC->Host, "");
  EXPECT_EQ(got->IRC->Network, "irc://old");

  // 81 bytes is the longest channel name.
  got = ParseDownloadInstruction(
      std::nullopt,
      instruction(kXDCC, Json{{"irc", {{"prerequisite_channels", {"#" + std::string(80, 'a')}}}}}));
  EXPECT_TRUE(got);
}

TEST(ParseDownloadInstruction, CommandSource) {
  // An empty object leaves the base unchanged; a null patch would replace the whole document.
  auto got = ParseDownloadInstruction(std::nullopt, instruction(kCommand, Json::object()));
  ASSERT_TRUE(got) << got.error().text();
  // Zero stands for no pack number here; a numbered pack can never have it, since package 0 is
  // refused.
  EXPECT_EQ(got->IRC->Package, 0);
  EXPECT_EQ(got->IRC->DownloadCommand, "!bot movie.mkv");

  // One leading blank in the name is kept, and the command then carries two blanks.
  got = ParseDownloadInstruction(
      std::nullopt,
      instruction(kCommand, P(R"({"irc":{"filename":" movie.mkv","download_command":"!Bot  movie.mkv"}})")));
  // The command is "!Bot", one separating blank, then the name with its own blank. Two leading
  // blanks in the name are refused in the table above.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->IRC->Filename, " movie.mkv");

  // An absolute download path becomes the folder when the output names none, and is refused for commands.
  got = ParseDownloadInstruction(std::string("/srv/media"),
                                 instruction(kCommand, P(R"({"output":{"dir":""}})")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unsafe irc_command output directory");
}

TEST(RelativeOutputPath, Forms) {
  // Backslashes count as separators in both folder and file name, and the result uses forward
  // slashes.
  EXPECT_EQ(RelativeOutputPath({"a\\b", "c.mkv", ""}), "a/b/c.mkv");
  // A blank folder adds no segment, so the result has no leading slash.
  EXPECT_EQ(RelativeOutputPath({"  ", "x\\y.mkv", ""}), "x/y.mkv");
  // Empty and "." segments vanish, and ".." removes the segment before it: a, b, up, c gives a/c.
  EXPECT_EQ(RelativeOutputPath({"a//./b/../c", "d.mkv", ""}), "a/c/d.mkv");
  // Steps up are resolved after joining, so one in the file name can cancel the folder.
  EXPECT_EQ(RelativeOutputPath({"a", "../b.mkv", ""}), "b.mkv");
}

}  // namespace
}  // namespace qm::download
