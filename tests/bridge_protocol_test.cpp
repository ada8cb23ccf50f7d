// The bridge's rules without a web view: which messages count, which pages
// are trusted, how answers are written into scripts.

#include <gtest/gtest.h>

#include "platform/JsonText.h"
#include "platform/linux/window/BridgeProtocol.h"

namespace vantrel::platform::bridge {
namespace {

using nlohmann::json;

// Has the shape makeToken() is tested for below: 32 lower-case hexadecimal digits.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A call as the bridge script sends it.
std::string call(json id, json service, json action, json args) {
  // The order is fixed: token, callback id, service, action, arguments. The parameters are json,
  // not strings, so that tests can put a wrong type in any of these fields after the token.
  return json::array({kToken, id, service, action, args}).dump();
}

TEST(BridgeProtocolTest, CallbackIdsAreLettersThenDigitsAndShort) {
  for (const char* good : {"Vnabcdefghij1", "c1", "Vn42", "A0"})
    EXPECT_TRUE(isValidCallbackId(good)) << good;
  // Each entry breaks one part of the rule: no letter, no digit, a letter after the digit, or a
  // character outside both sets. The quotes and the newline matter because the id is written into
  // a script.
  for (const std::string bad :
       {"", "1", "Vn", "Vn1a", "Vn-1", "Vn1'", "Vn 1", "Vn\u00e91", "\"Vn1", "Vn1\n"})
    EXPECT_FALSE(isValidCallbackId(bad)) << bad;
  // The limit is 64 characters: 63 letters and a digit just fit, 64 letters and a digit do not.
  EXPECT_TRUE(isValidCallbackId(std::string(63, 'a') + "1"));
  EXPECT_FALSE(isValidCallbackId(std::string(64, 'a') + "1"));
}

// Escapes are decoded and dot segments resolved before the comparison, so "a/./b/../c.html" stays
// inside while "%2e%2e/" and "..%2F" climb out. The host may be empty or localhost.
TEST(BridgeProtocolTest, OnlyFilesInsideTheFolderAreTrusted) {
  const std::string folder = "file:///data/Library/NoCloud/VantrelDataDir/";
  for (const char* inside : {
           "file:///data/Library/NoCloud/VantrelDataDir/maintenance.html",
           "file:///data/Library/NoCloud/VantrelDataDir/42/page_000.html?x=1#top",
           "file://localhost/data/Library/NoCloud/VantrelDataDir/index.html",
           "file:///data/Library/NoCloud/VantrelDataDir/a/./b/../c.html",
       })
    EXPECT_TRUE(isPageInsideFolder(inside, folder)) << inside;
  // The folder itself is not a page, with or without its slash, and VantrelDataDirX shows that a
  // shared prefix without the slash is not enough.
  for (const char* outside : {
           "file:///data/Library/NoCloud/VantrelDataDir",
           "file:///data/Library/NoCloud/VantrelDataDir/",
           "file:///data/Library/NoCloud/VantrelDataDirX/index.html",
           "file:///data/Library/NoCloud/VantrelDataDir/../secret.html",
           "file:///data/Library/NoCloud/VantrelDataDir/%2e%2e/secret.html",
           "file:///data/Library/NoCloud/VantrelDataDir/..%2Fsecret.html",
           "file:///data/Library/NoCloud/other/index.html",
           "file://evil.example/data/Library/NoCloud/VantrelDataDir/index.html",
           "https://evil.example/data/Library/NoCloud/VantrelDataDir/index.html",
           "about:blank",
           "",
       })
    EXPECT_FALSE(isPageInsideFolder(outside, folder)) << outside;
  // The folder's escapes are decoded like the page's.
  EXPECT_TRUE(isPageInsideFolder("file:///my%20data/x.html", "file:///my data/"));
  // A folder that is not a file URL contains no page.
  EXPECT_FALSE(isPageInsideFolder("file:///data/x.html", "www"));
}

// The kind depends on how far a message gets. A wrong token or an unusable id makes it Ignored;
// once both hold, a faulty field makes it Malformed, which can be answered because the id is
// known.
TEST(BridgeProtocolTest, CallsNeedTheTokenAValidIdAndWellTypedFields) {
  const auto good = parseMessage(call("Vnab1", "S", "a", {1, "x"}), kToken);
  ASSERT_EQ(good.kind, Message::Kind::Call);
  EXPECT_EQ(good.command.callbackId, "Vnab1");
  EXPECT_EQ(good.command.className, "S");
  EXPECT_EQ(good.command.methodName, "a");
  EXPECT_EQ(good.command.arguments, json::parse(R"([1, "x"])"));

  // Only the first digit changes, so the length still matches and the content alone decides.
  const std::string wrongToken = std::string(kToken).replace(0, 1, "f");
  for (const auto& text : {json::array({wrongToken, "Vnab1", "S", "a", json::array()}).dump(),
                           json::array({"Vnab1", "S", "a", json::array()}).dump(),
                           json::array({42, "Vnab1", "S", "a", json::array()}).dump(),
                           json{{"token", kToken},
                                {"callbackId", "Vnab1"},
                                {"service", "S"},
                                {"action", "a"},
                                {"args", json::array()}}
                               .dump(),
                           std::string("not json"), std::string("[]"), std::string("[1]"),
                           std::string("\"text\""), json::array({wrongToken}).dump()})
    EXPECT_EQ(parseMessage(text, kToken).kind, Message::Kind::Ignored) << text;
  // Without a token of its own the web view accepts nothing.
  EXPECT_EQ(parseMessage(call("Vnab1", "S", "a", json::array()), "").kind, Message::Kind::Ignored);
  // Here the field equals the empty token, so a plain comparison would accept the message as
  // Ready.
  EXPECT_EQ(parseMessage(json::array({""}).dump(), "").kind, Message::Kind::Ignored);

  // A bad id is ignored, not reported, as there is no usable callback to send a failure to.
  for (const json& id : {json("Vn'1"), json(5), json(nullptr)})
    EXPECT_EQ(parseMessage(call(id, "S", "a", json::array()), kToken).kind, Message::Kind::Ignored)
        << id;

  struct Case {
    json message;
    const char* failure;
  };
  // The calls are parsed back to JSON so that the table can hold them beside arrays with too few
  // or too many fields.
  for (const auto& c : {
           Case{json::parse(call("Vnab1", 42, "a", json::array())),
                "The service must be a string."},
           Case{json::parse(call("Vnab1", nullptr, "a", json::array())),
                "The service must be a string."},
           Case{json::parse(call("Vnab1", "S", json::array(), json::array())),
                "The action must be a string."},
           Case{json::parse(call("Vnab1", "S", "a", "x")), "The arguments must be an array."},
           Case{json::parse(call("Vnab1", "S", "a", json::object())),
                "The arguments must be an array."},
           Case{json::array({kToken, "Vnab1", "S", "a"}), "A call must have five fields."},
           Case{json::array({kToken, "Vnab1", "S", "a", json::array(), 1}),
                "A call must have five fields."},
           Case{json::array({kToken, "Vnab1"}), "A call must have five fields."},
       }) {
    const auto parsed = parseMessage(c.message.dump(), kToken);
    ASSERT_EQ(parsed.kind, Message::Kind::Malformed) << c.message;
    // The id must survive the failure, or the page's callback could not be answered.
    EXPECT_EQ(parsed.command.callbackId, "Vnab1");
    EXPECT_EQ(parsed.failure.status, CommandStatus::JsonException);
    EXPECT_EQ(parsed.failure.message, c.failure);
  }

  // The token alone, with no other field, is the page's ready message.
  EXPECT_EQ(parseMessage(json::array({kToken}).dump(), kToken).kind, Message::Kind::Ready);
}

// Depth is the deepest level of open brackets: in the small example the object counts 1 and the
// two arrays under "b" make it 3. The escaped quote there must not end the string early.
TEST(BridgeProtocolTest, DeepNestingIsRefusedBeforeParsing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parseMessage(deep, kToken).kind, Message::Kind::Ignored);
  // The result need only exceed the limit passed in; it need not be the full 100000.
  EXPECT_GT(jsonNestingDepth(deep, kMaxJsonNesting), kMaxJsonNesting);
  // Brackets inside strings do not count.
  EXPECT_EQ(jsonNestingDepth(R"({"a": "[[[[\"[[", "b": [[1]]})", 10), 3);

  json args = json::array();
  // The empty array is one level, the loop adds kMaxJsonNesting - 2, and the call's own array adds
  // the last, so this message sits exactly at the limit and must pass.
  for (int i = 0; i < kMaxJsonNesting - 2; ++i) args = json::array({args});
  EXPECT_EQ(parseMessage(call("Vn1", "S", "a", args), kToken).kind, Message::Kind::Call);
}

// Expected values in raw strings hold the escapes as written characters, whereas the inputs hold
// the real code points.
TEST(BridgeProtocolTest, StringLiteralsAreSafeInsideAnyScript) {
  EXPECT_EQ(scriptStringLiteral("plain"), "\"plain\"");
  // The slash is escaped so that the literal cannot close a surrounding script element.
  EXPECT_EQ(scriptStringLiteral("</script><!--"), R"("<\/script><!--")");
  // Older JavaScript treats these two separators as line ends, which would break a literal that
  // held them unescaped.
  EXPECT_EQ(scriptStringLiteral("a\u2028b\u2029c"), R"("a\u2028b\u2029c")");
  EXPECT_EQ(scriptStringLiteral("q\"\\\n"), R"("q\"\\\n")");
  // The explicit length is needed, as a plain C string would end at the zero byte.
  EXPECT_EQ(scriptStringLiteral(std::string("\0", 1)), R"("\u0000")");
  EXPECT_EQ(scriptStringLiteral("\xff"), R"("\ufffd")");
  // Code points above U+FFFF become a surrogate pair: 0x1F600 - 0x10000 is 0xF600, whose upper ten
  // bits give d83d and lower ten de00.
  EXPECT_EQ(scriptStringLiteral("\U0001F600"), R"("\ud83d\ude00")");
}

// The script checks the page again when it runs, since another page may have loaded by then.
// Comparing the address with the folder and the folder plus U+FFFF keeps just the addresses that
// begin with the folder and go on after it.
TEST(BridgeProtocolTest, AnswersCarryTheKindMessageAndFlagAndCheckThePage) {
  const std::string folder = "file:///data/";
  const auto script = answerScript(folder, "Vn7", {CommandStatus::Ok, "</x>\u2028", true});
  EXPECT_EQ(script, R"(location.href>="file:///data/"&&location.href<"file:///data/\uffff"&&)"
                    R"(typeof __vantrelBridgeAnswer==='function'&&)"
                    R"(__vantrelBridgeAnswer("Vn7",1,"<\/x>\u2028",true);)");
  // Error statuses share kind 2, and an absent message is written as null, not as an empty string.
  EXPECT_NE(answerScript(folder, "Vn7", {CommandStatus::InvalidAction, std::nullopt, false})
                .find(R"(__vantrelBridgeAnswer("Vn7",2,null,false);)"),
            std::string::npos);
  EXPECT_NE(answerScript(folder, "Vn7", {CommandStatus::NoResult, "x", true})
                .find(R"(__vantrelBridgeAnswer("Vn7",0,"x",true);)"),
            std::string::npos);
}

// The reply text is the kind's digit followed by the message, so Error with "x" gives "2x";
// without a message there is no text at all.
TEST(BridgeProtocolTest, RepliesCarryTheKindAndValidUtf8) {
  EXPECT_EQ(answerReply({CommandStatus::Ok, std::nullopt, false}).kind, 1);
  EXPECT_EQ(answerReply({CommandStatus::NoResult, "x", false}).kind, 0);
  EXPECT_EQ(answerReply({CommandStatus::IoException, "x", false}).kind, 2);
  EXPECT_EQ(answerReply(PluginResult::ok()).text, std::nullopt);
  EXPECT_EQ(answerReply({CommandStatus::Error, "x", false}).text, "2x");

  const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
  // A sequence that starts correctly but is cut short becomes one replacement; otherwise each
  // offending byte gets its own. In ed a0 80 the a0 may not follow ed, so all three bytes are
  // replaced singly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {std::string("nul\0char", 8), std::string("nul\0char", 8)},
      {"\u00e9\u2028\U0001F600\U0010FFFF", "\u00e9\u2028\U0001F600\U0010FFFF"},
      {"a\xff!", "a" + replacement + "!"},
      {"\xc0\xaf", replacement + replacement},                    // an overlong '/'
      {"\xed\xa0\x80", replacement + replacement + replacement},  // a surrogate
      {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},  // > U+10FFFF
      {"end\xe2\x82", "end" + replacement},                                         // cut short
  };
  for (const auto& [sent, received] : cases)
    EXPECT_EQ(answerReply(PluginResult::ok(sent)).text, "1" + received)
        << testing::PrintToString(sent);
}

TEST(BridgeProtocolTest, JsonStringsReadBackAsWrittenWithInvalidUtf8Replaced) {
  const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
  // Unlike in the replies above, a sequence cut short here costs one replacement for each byte, so
  // the two bytes after "end" give two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"q\"b\\s/", "q\"b\\s/"},
      {std::string("\0\x01\x1f\n\r\t\b\f\x7f", 9), std::string("\0\x01\x1f\n\r\t\b\f\x7f", 9)},
      {"\u00e9\u2028\U0001F600", "\u00e9\u2028\U0001F600"},
      {"a\xff!", "a" + replacement + "!"},
      {"\xed\xa0\x80", replacement + replacement + replacement},
      {"end\xe2\x82", "end" + replacement + replacement},
  };
  for (const auto& [written, read] : cases) {
    SCOPED_TRACE(testing::PrintToString(written));
    // The text already holds a bracket, so this also shows that appendJsonString() adds to its
    // target instead of replacing it.
    std::string text = "[";
    appendJsonString(text, written);
    text += "]";
    const auto parsed = parseJsonText(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ((*parsed)[0], read);
  }
}

// The pattern ends in one slash and a star whether or not the folder had its slash. A star in the
// folder's own name is escaped, or it would act as a wildcard and match other folders.
TEST(BridgeProtocolTest, TheBridgeScriptIsOnlyForTheFolderAndCarriesItsSettings) {
  EXPECT_EQ(folderPattern("file:///data/dir/"), "file:///data/dir/*");
  EXPECT_EQ(folderPattern("file:///data/dir"), "file:///data/dir/*");
  EXPECT_EQ(folderPattern("file:///data/a*b/"), "file:///data/a%2Ab/*");

  // The quote in the token shows that settings are written as escaped literals, not pasted in.
  const auto script = userScript({"vantrel", "vantrelready", "tok\"en"});
  EXPECT_NE(script.find(R"(window["vantrel"] = {exec: exec};)"), std::string::npos);
  EXPECT_NE(script.find(R"(var READY = "vantrelready";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var TOKEN = "tok\"en";)"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);

  const auto a = makeToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ; a fixed token would pass the two checks above.
  EXPECT_NE(a, makeToken());
}

}  // namespace
}  // namespace vantrel::platform::bridge
