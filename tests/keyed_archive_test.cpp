/*
 * Checks the conversion between Value trees and NSKeyedArchiver property lists in both directions.
 * Good values go through archive() and back through the readers, and describe() turns the raw
 * plist into JSON so that the stored layout can be compared as well as the decoded value. Bad
 * input is built by the helpers further down, as XML text or as binary bytes assembled by hand,
 * and many refusals are matched on a phrase of the error description, so that an input refused for
 * another reason fails its test. ArchivedObject, which reads a record field by field, is held to
 * the same results and bounds as reading the whole archive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/KeyedArchive.h"
#include "platform/linux/base/LibplistXmlConverter.h"
#include "support/BuildPaths.h"
#include "support/TempDir.h"

namespace vantrel::platform::keyed {
namespace {

using nlohmann::json;

// Read as the shell reads them: XML through the platform's converter.
const plist::LibplistXmlConverter kXml;
// Binds kXml as the converter, so the tests that go through this wrapper can take XML and binary
// archives alike. A test about reading without a converter has to call unarchive() itself, as
// WithoutAConverterOnlyBinaryArchivesAreRead does. A null `error` may be passed when the reason
// for a refusal does not matter.
std::optional<Value> readArchive(std::string_view bytes, Error* error) {
  return unarchive(bytes, error, &kXml);
}
std::optional<json> describe(std::string_view bytes, Error* error) {
  return describePlist(bytes, error, &kXml);
}
std::optional<std::vector<std::string>> readStringArray(std::string_view bytes, Error* error) {
  return unarchiveStringArray(bytes, error, &kXml);
}

// Starts from the source directory, so the fixtures are found whatever directory the tests are run
// from.
std::filesystem::path fixturePath(const std::string& name) {
  return std::filesystem::path(vantrel::testing::sourceDir()) / "tests" / "fixtures" /
         "keyed-archives" / name;
}

// Uses EXPECT rather than ASSERT because googletest's ASSERT macros return without a value and so
// need a void function. When the fixture has no content the test is marked failed, but the empty
// string is still returned and the caller carries on with it.
std::string fixture(const std::string& name) {
  std::string bytes = vantrel::testing::readFile(fixturePath(name));
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
  return bytes;
}

// Builds a set, not an array, with the members in the order listed. The fixture cases pass 3, 2,
// 5, 1, 4, the order in which the file stores them.
Value integers(std::initializer_list<std::int64_t> numbers) {
  std::vector<Value> items;
  for (std::int64_t number : numbers) items.push_back(Value::integer(number));
  return Value::set(std::move(items));
}

// Keeps repeated texts as separate members: "baa", "baa" gives two items here, and it is the
// writer that stores the text once. Since the texts come in as C strings, one with a NUL inside
// would be cut at it; tests that need such a string build it with an explicit length.
Value strings(std::initializer_list<const char*> texts) {
  std::vector<Value> items;
  for (const char* text : texts) items.push_back(Value::string(text));
  return Value::array(std::move(items));
}

// `name` is both the file name under the fixtures directory and the source of the generated test
// name; `value` is what reading that file must give.
struct FixtureCase {
  std::string name;
  Value value;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of FixtureCase. Without it a failing case would be shown as a dump of the struct's bytes instead
// of the fixture's name.
void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

// What each archive written by Foundation holds, as read with plistlib:
//  set-of-numbers: NSSet, NS.objects -> 3, 2, 5, 1, 4 (plain integers), then
//    the class {NSSet, NSObject} at index 7.
//  mutable-set-of-numbers: the same under {NSMutableSet, NSSet, NSObject}.
//  empty-set / empty-mutable-set: NS.objects empty, class at index 2.
//  array-of-strings (XML): NSArray of UIDs 2, 2, 3, 4 -> "baa" (stored once),
//    "black", "sheep"; class {NSArray, NSObject} last.
//  url-with-base (XML): NSURL {NS.base -> NSURL {NS.base $null, NS.relative
//    "https://www.example.com"}, NS.relative "foo.xml"}, one {NSURL, NSObject}.
//  dictionary-array-null-url: NSDictionary with keys array, string, url, uuid:
//    array -> NSArray [NSNull, "hello", 34545, NSDictionary {key: val}];
//    string -> the same "hello" object; url -> NSURL "index.xml" relative to
//    "https://www.swift.org"; uuid -> NSUUID with inline data NS.uuidbytes.
//    Keys come first, then values depth-first, each class after its object's
//    members; NSDictionary's class is shared by both dictionaries.
std::vector<FixtureCase> fixtureCases() {
  // The sixteen bytes the fixture stores in NS.uuidbytes. They are marked inlined() below because
  // the data sits in the NSUUID object itself and is not reached through a reference.
  const Bytes uuid{0x71, 0xdc, 0x06, 0x8e, 0x34, 0x20, 0x45, 0xff,
                   0x91, 0x9e, 0x3a, 0x26, 0x7d, 0x55, 0xec, 0x22};
  // "hello" is written out twice here although the file holds it once: sharing belongs to the
  // archive, not to the Value tree. NSUUID has no kind of its own among these values and is
  // expected as a general object with its class chain and its one field.
  return {
      {"set-of-numbers.archive", integers({3, 2, 5, 1, 4})},
      {"mutable-set-of-numbers.archive", integers({3, 2, 5, 1, 4}).asMutable()},
      {"empty-set.archive", Value::set()},
      {"empty-mutable-set.archive", Value::set().asMutable()},
      {"array-of-strings.plist", strings({"baa", "baa", "black", "sheep"})},
      {"url-with-base.plist", Value::url(Url("foo.xml", Url("https://www.example.com")))},
      {"dictionary-array-null-url.plist",
       Value::dictionary({
           {"array", Value::array({Value::null(), Value::string("hello"), Value::integer(34545),
                                   Value::dictionary({{"key", Value::string("val")}})})},
           {"string", Value::string("hello")},
           {"url", Value::url(Url("index.xml", Url("https://www.swift.org")))},
           {"uuid", Value::object("NSUUID", {"NSUUID", "NSObject"},
                                  {{"NS.uuidbytes", Value::data(uuid).inlined()}})},
       })},
  };
}

// Carries no state of its own; it only hands a FixtureCase to the tests. With seven cases and
// three TEST_P bodies the suite expands to 21 tests, so a case added to fixtureCases() is read,
// round-tripped and compared in structure without further code.
class FoundationArchives : public ::testing::TestWithParam<FixtureCase> {};

// The ASSERT has to come before the comparison: dereferencing an empty optional is undefined, and
// the assertion leaves the test first, with the reader's own description as the message.
TEST_P(FoundationArchives, ReadToTheValuesTheyHold) {
  Error error;
  std::optional<Value> value = readArchive(fixture(GetParam().name), &error);
  ASSERT_TRUE(value.has_value()) << error.description;
  EXPECT_EQ(*value, GetParam().value);
}

// Starts from the expected value and not from the fixture, so a reader and a fixture that are
// wrong together cannot hide a writer fault. The "bplist00" check holds the writer to binary
// output even for the cases whose fixture is XML.
TEST_P(FoundationArchives, RoundTripThroughOurWriter) {
  Error error;
  std::optional<std::string> bytes = archive(GetParam().value, &error);
  ASSERT_TRUE(bytes.has_value()) << error.description;
  ASSERT_TRUE(bytes->starts_with("bplist00"));
  std::optional<Value> back = readArchive(*bytes, &error);
  ASSERT_TRUE(back.has_value()) << error.description;
  EXPECT_EQ(*back, GetParam().value);
}

// Our writer orders objects as Foundation does, so the archive of the value
// read from a fixture has exactly the fixture's structure: same $objects in
// the same order, same class descriptions, strings shared the same way.
TEST_P(FoundationArchives, WrittenWithFoundationsStructure) {
  Error error;
  const std::string original = fixture(GetParam().name);
  std::optional<Value> value = readArchive(original, &error);
  ASSERT_TRUE(value.has_value()) << error.description;
  std::optional<std::string> ours = archive(*value, &error);
  ASSERT_TRUE(ours.has_value()) << error.description;

  // Comparing descriptions rather than bytes lets an XML fixture be set against our binary output.
  // JSON objects compare by key, so the order of keys inside one dictionary does not count,
  // whereas $objects is an array and must match position by position, which makes the UIDs match
  // too.
  std::optional<json> expected = describe(original, &error);
  ASSERT_TRUE(expected.has_value()) << error.description;
  std::optional<json> actual = describe(*ours, &error);
  ASSERT_TRUE(actual.has_value()) << error.description;
  EXPECT_EQ(*actual, *expected) << "ours:\n"
                                << actual->dump(1) << "\nFoundation's:\n"
                                << expected->dump(1);
}

// The last argument names the generated tests. The names must stay different from one another
// after the filtering below, or googletest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Fixtures, FoundationArchives, ::testing::ValuesIn(fixtureCases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             // Dots and hyphens are not allowed in a googletest parameter name, so
                             // "set-of-numbers.archive" becomes "setofnumbersarchive". The cast is
                             // needed because std::isalnum is undefined for a negative value,
                             // which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST(KeyedArchive, DescribesFoundationsLayoutOfASet) {
  Error error;
  std::optional<json> plist = describe(fixture("set-of-numbers.archive"), &error);
  ASSERT_TRUE(plist.has_value()) << error.description;
  // The lambda is called on the spot with 1, which gives {"CF$UID": 1}, the form describe() uses
  // for a reference to entry 1 of $objects.
  const json uid = [](int n) { return json{{"CF$UID", n}}; }(1);
  EXPECT_EQ((*plist)["$archiver"], "NSKeyedArchiver");
  EXPECT_EQ((*plist)["$version"], 100000);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the comma inside the JSON value would split it into two macro arguments.
  EXPECT_EQ((*plist)["$top"], (json{{"root", uid}}));
  // The references can be followed by hand: entry 1 is the set, its members 2 to 6 lead to 3, 2,
  // 5, 1, 4 in that order, and $class 7 leads to the description in last place. The numbers are
  // plain entries of $objects and have no class of their own.
  EXPECT_EQ((*plist)["$objects"], json::parse(R"([
              "$null",
              {"$class": {"CF$UID": 7}, "NS.objects": [{"CF$UID": 2}, {"CF$UID": 3},
                {"CF$UID": 4}, {"CF$UID": 5}, {"CF$UID": 6}]},
              3, 2, 5, 1, 4,
              {"$classes": ["NSSet", "NSObject"], "$classname": "NSSet"}
            ])"));
}

// An object of the app's own class with everything the app stores in one.
Value edition() {
  // A base shared by two of the three source URLs, so the archive has to keep relative URLs with
  // their base; the third source is an absolute URL without one.
  const Url base("https://books.example.org/");
  // Later tests depend on the repeats and contrasts in this value. "edition-42" occurs as a field
  // and again inside metadata, and must be stored once. 312 occurs inline as pageCount and as a
  // referenced member of flags. `cover` is nil while `translator` is null, which are written
  // differently. The title ends in a character outside the 16-bit range, which takes two UTF-16
  // units. Changing a class here also changes the class list expected in WritesTheArchiversLayout.
  return Value::object(
      "VNTEdition", {"VNTEdition", "NSObject"},
      {
          {"identifier", Value::string("edition-42")},
          {"pageCount", Value::integer(312).inlined()},
          {"offset", Value::integer(-7).inlined()},
          {"downloaded", Value::boolean(true).inlined()},
          {"scale", Value::real(1.25).inlined()},
          {"title", Value::string("Moby-Dick; or, The Whale \xe2\x80\x94 \xf0\x9f\x90\xb3")},
          {"cover", Value::nil()},
          {"digest", Value::data({0, 1, 2, 255}).inlined()},
          {"sources", Value::array({Value::url(Url("chapter-1.xhtml", base)),
                                    Value::url(Url("chapter-2.xhtml", base)),
                                    Value::url(Url("file:///var/books/42.epub"))})},
          {"metadata",
           Value::dictionary({{"language", Value::string("en")},
                              {"translator", Value::null()},
                              {"tags", strings({"classic", "sea"})},
                              {"ratings", Value::set({Value::integer(5), Value::real(4.5)})},
                              {"identifier", Value::string("edition-42")},
                              {"flags", Value::array({Value::boolean(false), Value::integer(312),
                                                      Value::null()})}})
               .asMutable()},
          {"bookmarks", Value::array({}).asMutable()},
      });
}

// Writes the archive to disk and reads it back, so bytes such as NUL and 0xFF in it must survive
// the file helpers too. The comparison uses a freshly built edition(), and the lines after it pin
// down points that a too lenient equality could let through.
TEST(KeyedArchive, CustomObjectRoundTripsThroughAFile) {
  Error error;
  std::optional<std::string> bytes = archive(edition(), &error);
  ASSERT_TRUE(bytes.has_value()) << error.description;
  vantrel::testing::TempDir dir;
  vantrel::testing::writeFile(dir / "edition.archive", *bytes);

  std::optional<Value> back =
      readArchive(vantrel::testing::readFile(dir / "edition.archive"), &error);
  ASSERT_TRUE(back.has_value()) << error.description;
  EXPECT_EQ(*back, edition());
  ASSERT_TRUE(back->isObject());
  EXPECT_EQ(back->asObject().className, "VNTEdition");
  EXPECT_EQ(back->find("pageCount")->asInteger(), 312);
  // Being inline has to survive the trip: a reader that forgot it would make the next write store
  // the number as a separate object behind a reference.
  EXPECT_TRUE(back->find("pageCount")->isInline());
  // Nil and null are two things here. Nil is the empty reference, UID 0, and null is a real NSNull
  // object; reading one as the other would change what an archive written again contains.
  EXPECT_TRUE(back->find("cover")->isNil());
  EXPECT_TRUE(back->find("metadata")->find("translator")->isNull());
  // The base has no base of its own, so its relative part is the whole address. This shows that
  // the second source kept the pair of parts and was not flattened into one absolute URL.
  EXPECT_EQ(back->find("sources")->items()[1].asUrl().base()->relative(),
            "https://books.example.org/");
}

// The structure the phone's unarchiver relies on, checked on the raw plist.
TEST(KeyedArchive, WritesTheArchiversLayout) {
  Error error;
  std::optional<std::string> bytes = archive(edition(), &error);
  ASSERT_TRUE(bytes.has_value()) << error.description;
  std::optional<json> plist = describe(*bytes, &error);
  ASSERT_TRUE(plist.has_value()) << error.description;

  EXPECT_EQ((*plist)["$archiver"], "NSKeyedArchiver");
  EXPECT_EQ((*plist)["$version"], 100000);
  EXPECT_EQ((*plist)["$top"], json::parse(R"({"root": {"CF$UID": 1}})"));
  const json& objects = (*plist)["$objects"];
  EXPECT_EQ(objects[0], "$null");

  // Inline fields sit in the object itself; object fields are references.
  const json& root = objects[1];
  // These fields compare directly with plain values because they are stored in the object. Had the
  // writer put them behind references, each would show up as a CF$UID dictionary and fail to
  // match.
  EXPECT_EQ(root["pageCount"], 312);
  EXPECT_EQ(root["offset"], -7);
  EXPECT_EQ(root["downloaded"], true);
  EXPECT_EQ(root["scale"], 1.25);
  // The description shows data as lowercase hex under "$data": the bytes 0, 1, 2, 255 become
  // "000102ff".
  EXPECT_EQ(root["digest"], json::parse(R"({"$data": "000102ff"})"));
  // Nil has no object of its own; the field refers to entry 0, the "$null" string.
  EXPECT_EQ(root["cover"], json::parse(R"({"CF$UID": 0})"));
  // Follows the reference by hand, from the UID in the field to the index in $objects. The class
  // lookup after it works the same way.
  EXPECT_EQ(objects[root["identifier"]["CF$UID"].get<int>()], "edition-42");
  EXPECT_EQ(objects[root["$class"]["CF$UID"].get<int>()],
            json::parse(R"({"$classname": "VNTEdition", "$classes": ["VNTEdition", "NSObject"]})"));

  // Each class description and each string appears once and is shared.
  std::map<std::string, json> classes;
  std::multiset<std::string> texts;
  // Starts at 1 to leave out the "$null" placeholder. An entry with a $classname is a class
  // description; strings are gathered in a multiset because a plain set would swallow the very
  // duplicates being looked for.
  for (std::size_t i = 1; i < objects.size(); ++i) {
    if (objects[i].is_string()) texts.insert(objects[i].get<std::string>());
    if (objects[i].is_object() && objects[i].contains("$classname")) {
      const std::string name = objects[i]["$classname"];
      EXPECT_FALSE(classes.contains(name)) << name << " is described twice";
      classes[name] = objects[i]["$classes"];
    }
  }
  for (const std::string& text : texts) EXPECT_EQ(texts.count(text), 1u) << text;
  EXPECT_TRUE(texts.contains("edition-42"));
  // The map is compared whole, so a class too many fails as much as one too few. Plain
  // NSDictionary is not in the list because the one dictionary in edition() is mutable, while
  // NSArray and NSMutableArray both occur, through `sources` and `bookmarks`.
  EXPECT_EQ(classes,
            (std::map<std::string, json>{
                {"VNTEdition", {"VNTEdition", "NSObject"}},
                {"NSArray", {"NSArray", "NSObject"}},
                {"NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"}},
                {"NSSet", {"NSSet", "NSObject"}},
                {"NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"}},
                {"NSURL", {"NSURL", "NSObject"}},
                {"NSNull", {"NSNull", "NSObject"}},
            }));
}

// Nil at the top is a valid archive and not an error: $objects holds just "$null" and root refers
// to it with UID 0. Reading must therefore give a Value that is nil, which is different from an
// empty optional.
TEST(KeyedArchive, NilRootIsTheNullReference) {
  Error error;
  std::optional<std::string> bytes = archive(Value::nil(), &error);
  ASSERT_TRUE(bytes.has_value()) << error.description;
  std::optional<json> plist = describe(*bytes, &error);
  ASSERT_TRUE(plist.has_value());
  EXPECT_EQ((*plist)["$objects"], json::array({"$null"}));
  EXPECT_EQ((*plist)["$top"], json::parse(R"({"root": {"CF$UID": 0}})"));
  std::optional<Value> back = readArchive(*bytes, &error);
  ASSERT_TRUE(back.has_value()) << error.description;
  EXPECT_TRUE(back->isNil());
}

TEST(KeyedArchive, JsonValuesConvertBothWays) {
  const json document = json::parse(R"({
    "title": "Moby-Dick", "pages": 635, "progress": 0.25, "finished": false,
    "note": null, "chapters": [1, "two", [3.5, null], {"nested": {}}], "empty": []
  })");
  Error error;
  std::optional<Value> value = fromJson(document, &error);
  ASSERT_TRUE(value.has_value()) << error.description;
  // A JSON null becomes null and not nil. With nil the next step would fail, since the writer
  // refuses a dictionary that holds nil.
  EXPECT_TRUE(value->find("note")->isNull());
  EXPECT_EQ(value->find("pages")->asInteger(), 635);
  EXPECT_TRUE(value->find("chapters")->isArray());

  std::optional<std::string> bytes = archive(*value, &error);
  ASSERT_TRUE(bytes.has_value()) << error.description;
  std::optional<Value> back = readArchive(*bytes, &error);
  ASSERT_TRUE(back.has_value()) << error.description;
  std::optional<json> again = toJson(*back, &error);
  ASSERT_TRUE(again.has_value()) << error.description;
  // The fractions 0.25 and 3.5 are exact in binary, so plain equality holds after the trip. The
  // empty array and the empty nested object have to come back as an array and an object.
  EXPECT_EQ(*again, document);

  // This is 2^64 - 1, above the largest signed 64-bit integer 9223372036854775807. It must neither
  // be refused nor wrap round to -1; it is taken as a real, at the cost of its last digits.
  std::optional<Value> huge = fromJson(json::parse("18446744073709551615"), &error);
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(huge->isReal());
}

TEST(KeyedArchive, ValuesWithoutJsonFormAreRefused) {
  // Covers nil itself, data inside an array, a URL inside a dictionary, and an object of an app
  // class. One member without a JSON form makes the whole conversion fail; nothing partial is
  // returned.
  const Value cases[] = {
      Value::nil(),
      Value::array({Value::data({1})}),
      Value::dictionary({{"url", Value::url(Url("a"))}}),
      edition(),
  };
  for (const Value& value : cases) {
    // Declared inside the loop so that the domain and code checked below come from this case and
    // cannot be left over from the one before. Other loops over cases here do the same.
    Error error;
    EXPECT_FALSE(toJson(value, &error).has_value());
    EXPECT_EQ(error.domain, kCocoaErrorDomain);
    EXPECT_EQ(error.code, kCoderInvalidValueError);
  }
}

// The result is one array deeper than `depth` says: nested(0) is an empty array, and nested(2) is
// three arrays inside one another. Keep this in mind when reading the limits that
// UnwritableValuesAreRefused passes in.
Value nested(int depth) {
  Value value = Value::array();
  for (int i = 0; i < depth; ++i) value = Value::array({value});
  return value;
}

// `count` distinct strings, every third one not ASCII.
std::vector<std::string> manyStrings(int count) {
  std::vector<std::string> strings;
  // The number at the end keeps the strings distinct, and the accented letter comes at 0, 3, 6 and
  // so on. A binary plist stores such a string in two-byte units and a plain ASCII one in single
  // bytes, so both encodings appear in every list of this kind that has at least two strings.
  for (int i = 0; i < count; ++i)
    strings.push_back((i % 3 == 0 ? "r\u00e9cord " : "record ") + std::to_string(i));
  return strings;
}

TEST(KeyedArchive, AStringArrayIsWrittenAsTheArrayValueOfItsStrings) {
  // Some cases aim at points where a shortcut for strings could part from the general writer:
  // members equal to the archive's own keys and class name, a string too long for its marker's
  // length bits, and an empty string.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"one"},
      {"same", "other", "same"},
      {"NSArray", "NS.objects", "$null", "root"},
      {std::string(300, 'x'), "caf\u00e9 \U0001F600", ""},
      // References, offsets and uids two and four bytes wide.
      manyStrings(300),
      manyStrings(40000),
      // A late duplicate.
      manyStrings(300),
  };
  // "record 1" is already at index 1, so index 300 now repeats it. The writer has to recognise the
  // repeat long after it stored the first one.
  cases.back().push_back("record 1");
  for (const auto& strings : cases) {
    std::vector<Value> items;
    for (const auto& text : strings) items.push_back(Value::string(text));
    // Both writers are run on the same strings and the results compared byte for byte.
    // archiveStringArray() may therefore take its own route, but any change to how archive() lays
    // out arrays has to be made there as well.
    const auto expected = archive(Value::array(items), nullptr);
    ASSERT_TRUE(expected);
    EXPECT_EQ(archiveStringArray(strings, nullptr), expected);
  }
  Error error;
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and be accepted.
  EXPECT_FALSE(
      archiveStringArray(std::vector<std::string>{"fine", std::string("a\0b", 3)}, &error));
  EXPECT_EQ(error.code, kCoderInvalidValueError);
}

TEST(KeyedArchive, AStringArrayReadsAsTheStringsOfTheArrayValue) {
  // value() throws if the writer refuses, so a mistake in the table below ends the test at once
  // instead of passing empty bytes to the reader.
  const auto archived = [](const Value& value) { return archive(value, nullptr).value(); };
  const auto withMembers = [](std::vector<Value> items) { return Value::array(std::move(items)); };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> strings;
  };
  const std::vector<std::string> many = manyStrings(300);
  // In the mixed case the integer, the null and the dictionary are skipped without an error, and
  // "a" and "b" close up. An empty `strings` either expects no strings or, for the fixture, merely
  // means that no list is spelled out here.
  const Case cases[] = {
      {"written as strings", archiveStringArray(many, nullptr).value(), many},
      {"empty", archiveStringArray(std::vector<std::string>{}, nullptr).value(), {}},
      {"repeated strings share an object", archived(strings({"a", "b", "a"})), {"a", "b", "a"}},
      {"other members left out",
       archived(withMembers({Value::string("a"), Value::integer(1), Value::null(),
                             Value::dictionary({{"k", Value::string("v")}}), Value::string("b")})),
       {"a", "b"}},
      {"mutable", archived(strings({"x", "y"}).asMutable()), {"x", "y"}},
      {"by the phone's archiver", fixture("array-of-strings.plist"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    const auto read = readStringArray(c.bytes, &error);
    ASSERT_TRUE(read) << error.description;
    // What unarchive() reads, strings only.
    const Value value = readArchive(c.bytes, nullptr).value();
    // The expected list is derived from the general reader, so the two ways of reading must agree
    // even where the table gives no strings of its own.
    std::vector<std::string> expected;
    for (const Value& item : value.items())
      if (item.isString()) expected.push_back(item.asString());
    EXPECT_EQ(*read, expected);
    // Without a list in the table the comparison above is the only check. With one, this also
    // catches the case where both readers are wrong in the same way.
    if (!c.strings.empty()) {
      EXPECT_EQ(*read, c.strings);
    }
  }

  std::string truncated = archiveStringArray(many, nullptr).value();
  // A binary plist is read from its trailer, the last 32 bytes. Halving the archive removes it, so
  // the bytes now in its place are taken for a trailer that does not describe the data.
  truncated.resize(truncated.size() / 2);
  // With two strings $objects has five entries: "$null", the array, "a", "b" and the class. The
  // byte after the UID marker is changed from 2 to 127, which keeps the length and so leaves the
  // offsets valid; only the reference is wrong.
  std::string outOfRange = archiveStringArray(std::vector<std::string>{"a", "b"}, nullptr).value();
  // The first member's reference (UID 2) now points past $objects.
  outOfRange[outOfRange.find("\x80\x02") + 1] = '\x7F';
  // The first input is a sound archive whose root is a dictionary. It must be refused with the
  // same code as the damaged ones and not read as an empty list.
  for (const std::string& bytes : {archived(Value::dictionary({{"k", Value::string("v")}})),
                                   truncated, outOfRange, std::string("not an archive")}) {
    Error error;
    EXPECT_FALSE(readStringArray(bytes, &error));
    EXPECT_EQ(error.code, kCoderReadCorruptError);
  }
}

TEST(KeyedArchive, UnwritableValuesAreRefused) {
  struct Case {
    const char* name;
    Value value;
    // A phrase the error description must contain, which ties the refusal to the rule the case is
    // about.
    const char* says;
  };
  // The two invalid texts differ: 0xC3 opens a two-byte sequence that 0x28 cannot continue, and
  // 0xFF occurs nowhere in UTF-8. The keys of a dictionary are checked as well as its values. A
  // field called "$class" is refused because the archive itself uses that key in the object's
  // dictionary.
  const Case cases[] = {
      {"nil in array", Value::array({Value::string("a"), Value::nil()}), "holds nil"},
      {"nil in set", Value::set({Value::nil()}), "holds nil"},
      {"nil dictionary value", Value::dictionary({{"k", Value::nil()}}), "holds nil"},
      {"NUL in string", Value::string(std::string("a\0b", 3)), "NUL"},
      {"invalid UTF-8", Value::array({Value::string("\xc3\x28")}), "UTF-8"},
      {"invalid UTF-8 key", Value::dictionary({{"\xff", Value::null()}}), "UTF-8"},
      {"$class field", Value::object("VNTEdition", {"VNTEdition"}, {{"$class", Value::null()}}),
       "$class"},
      {"no class name", Value::object("", {}), "class name"},
      {"field given twice",
       Value::object(
           "VNTEdition", {"VNTEdition"},
           {{"page", Value::integer(1).inlined()}, {"page", Value::integer(2).inlined()}}),
       "two fields named page"},
      {"too deep", nested(kMaxNestingDepth + 1), "nested too deeply"},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(archive(c.value, &error).has_value()) << c.name;
    EXPECT_EQ(error.domain, kCocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code, kCoderInvalidValueError) << c.name;
    EXPECT_NE(error.description.find(c.says), std::string::npos)
        << c.name << ": " << error.description;
  }
  Error error;
  // The counterpart of "too deep": nested(kMaxNestingDepth - 1) is exactly kMaxNestingDepth
  // arrays, which must still be written. Without it a writer that refused far too early would
  // pass.
  EXPECT_TRUE(archive(nested(kMaxNestingDepth - 1), &error).has_value()) << error.description;
}

// --- Malformed and hostile input -------------------------------------------

std::string ref(std::uint64_t n) {
  // XML property lists have no element for a UID, so a reference is written as a dictionary with
  // the single key CF$UID.
  return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>";
}

// Names NSObject as the direct parent of whatever class is given, so an NSMutableArray described
// here lacks NSArray in its chain. The name is put in as it stands, without XML escaping.
std::string classDescription(const std::string& name) {
  return "<dict><key>$classes</key><array><string>" + name +
         "</string><string>NSObject</string></array><key>$classname</key><string>" + name +
         "</string></dict>";
}

// The UIDs are not checked against anything, which lets a case point at the array itself, at entry
// 0 or past the end of $objects.
std::string arrayObject(const std::vector<std::uint64_t>& members, std::uint64_t classUid) {
  std::string xml = "<dict><key>NS.objects</key><array>";
  for (std::uint64_t member : members) xml += ref(member);
  return xml + "</array><key>$class</key>" + ref(classUid) + "</dict>";
}

// An XML keyed archive with the given $objects and $top (Foundation's layout
// unless a case changes it).
std::string xmlArchive(const std::vector<std::string>& objects,
                       const std::string& top = "<key>root</key>" + ref(1),
                       const std::string& archiver = "NSKeyedArchiver") {
  // Pieces are joined without escaping, so a case can slip in raw bytes or broken markup. The
  // position of a string in `objects` is its UID: callers put "$null" first, and the default root
  // is the entry at index 1.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>$archiver</key><string>" +
      archiver + "</string><key>$objects</key><array>";
  for (const std::string& object : objects) xml += object;
  return xml + "</array><key>$top</key><dict>" + top +
         "</dict><key>$version</key><integer>100000</integer></dict></plist>";
}

// A chain of arrays, each holding the next `fanout` times.
std::string arrayChain(int length, int fanout) {
  std::vector<std::string> objects{"<string>$null</string>"};
  // Entry 0 is "$null", entries 1 to `length` are the linked arrays, `length` + 1 is the empty
  // array that ends the chain, and the class follows at `length` + 2. With fanout 2 and length 64
  // there are few objects, but 2^64 paths reach the last one.
  const std::uint64_t classUid = length + 2;
  for (int i = 1; i <= length; ++i) {
    objects.push_back(arrayObject(std::vector<std::uint64_t>(fanout, i + 1), classUid));
  }
  objects.push_back(arrayObject({}, classUid));
  objects.push_back(classDescription("NSArray"));
  return xmlArchive(objects);
}

// A binary plist of `length` arrays in a chain, each referencing the next
// `fanout` times: deep nesting with fanout 1, exponential sharing with
// fanout 2. The top comes first, as Foundation orders objects, or with
// `membersFirst` last, as our writer orders them.
std::string binaryChain(std::uint32_t length, int fanout, bool membersFirst = false) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  // Writes the objects one after another and notes where each begins. With length 2, fanout 1 and
  // the top first, object 0 takes five bytes at offset 8 (the marker 0xA1 and a four-byte
  // reference to 1), object 1 is the byte 0xA0 at offset 13, and the offset table starts at 14.
  for (std::uint32_t i = 0; i < length; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    // The array that ends the chain is written first or last, depending on the order. It has no
    // members, so its marker is the whole object and the reference to a neighbour that does not
    // exist is never computed.
    if (i == (membersFirst ? 0 : length - 1)) {
      out += '\xA0';
      continue;
    }
    const std::uint32_t next = membersFirst ? i - 1 : i + 1;
    // The low four bits of the marker hold the count, which limits `fanout` to 14; 15 there means
    // that a separate length follows.
    out += static_cast<char>(0xA0 | fanout);
    for (int k = 0; k < fanout; ++k) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(next >> shift);
    }
  }
  // Must be taken before the offsets are appended, because the trailer gives the position at which
  // the table starts.
  const std::uint64_t table = out.size();
  for (std::uint32_t offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(offset >> shift);
  }
  // The trailer is 32 bytes long: six bytes left at zero, the two widths, and then the object
  // count, the index of the top object and the table position as eight-byte big-endian numbers.
  out += std::string(6, '\0');
  out += '\x04';  // offset width
  out += '\x04';  // reference width
  const std::uint64_t top = membersFirst ? length - 1 : 0;
  for (std::uint64_t field : {std::uint64_t{length}, top, table}) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(field >> shift);
  }
  return out;
}

// Changes the first occurrence only. In a binary archive `to` needs the same length as `from`, or
// the offsets after it would no longer match. If `from` does not occur, the test is marked failed
// and the text comes back unchanged, so a case cannot quietly run on unaltered input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// `prefix` followed by random bytes, or by random printable characters.
std::string randomBytes(unsigned seed, std::size_t size, const std::string& prefix,
                        bool printable = false) {
  // The sequence of std::mt19937 is fixed by the standard, so one seed gives the same bytes on
  // every run and platform, and a failure can be repeated. `size` includes the prefix. Printable
  // characters run from 32, the space, to 32 + 94 = 126.
  std::mt19937 random(seed);
  std::string bytes = prefix;
  while (bytes.size() < size) {
    bytes += static_cast<char>(printable ? ' ' + random() % 95 : random() & 0xFF);
  }
  return bytes;
}

TEST(KeyedArchive, MalformedInputYieldsAnError) {
  const std::string null = "<string>$null</string>";
  const std::string setArchive = fixture("set-of-numbers.archive");
  // Written by archive() and therefore binary, with two names of equal length. Turning "pageB"
  // into "pageA" later gives one object two fields of the same name without moving a byte.
  const std::string twoPages = archive(Value::object("VNTEdition", {"VNTEdition", "NSObject"},
                                                     {{"pageA", Value::integer(1).inlined()},
                                                      {"pageB", Value::integer(2).inlined()}}),
                                       nullptr)
                                   .value_or("");
  // `says` is a phrase of the expected description. The code is the same for all these cases, so
  // the phrase alone shows which check refused the input.
  struct Case {
    std::string name;
    std::string bytes;
    std::string says;
  };
  // The edits to setArchive keep its length. "\x80\x07" is the reference to the class at entry 7,
  // and 0x63 turns it into 99, past the end; "\x80\x02" is the first member, and changing it to 1
  // makes the set its own member. The string with a NUL has 15 bytes like "NSKeyedArchiver". In
  // the last case 0x100000000 is 2^32, which becomes 0 if it is cut to 32 bits, so the range must
  // be checked before the number is narrowed.
  const std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"random bytes", randomBytes(1, 300, ""), "property list"},
      {"random binary", randomBytes(2, 300, "bplist00"), "binary property list"},
      {"random XML", randomBytes(3, 300, "<?xml", true), "XML"},
      {"not a dictionary", "<plist><array/></plist>", "not a dictionary"},
      {"$top missing",
       replaced(xmlArchive({null, classDescription("NSNull")}),
                "<key>$top</key><dict><key>root</key>" + ref(1) + "</dict>", ""),
       "$top"},
      {"root missing", xmlArchive({null}, ""), "root"},
      {"wrong $archiver", xmlArchive({null}, "<key>root</key>" + ref(0), "NSArchiver"),
       "$archiver"},
      {"no $null first", xmlArchive({"<string>x</string>"}, "<key>root</key>" + ref(0)), "$null"},
      {"root out of range",
       xmlArchive({null, arrayObject({}, 2), classDescription("NSArray")},
                  "<key>root</key>" + ref(3)),
       "out of range"},
      {"member out of range", xmlArchive({null, arrayObject({99}, 2), classDescription("NSArray")}),
       "out of range"},
      {"class out of range", xmlArchive({null, arrayObject({}, 4000000000)}), "out of range"},
      {"class is not a description",
       xmlArchive({null, arrayObject({}, 2), "<string>NSArray</string>"}), "class description"},
      {"object without class", xmlArchive({null, "<dict/>"}), "$class"},
      {"reference as object", xmlArchive({null, ref(1)}), "not an object"},
      {"array as object", xmlArchive({null, "<array/>"}), "not an object"},
      {"self-referencing array",
       xmlArchive({null, arrayObject({1}, 2), classDescription("NSArray")}), "contains itself"},
      {"cycle of two",
       xmlArchive(
           {null, arrayObject({2}, 3), arrayObject({1}, 3), classDescription("NSMutableArray")}),
       "contains itself"},
      {"nil member", xmlArchive({null, arrayObject({0}, 2), classDescription("NSArray")}),
       "holds nil"},
      {"key is not a string",
       xmlArchive({null,
                   "<dict><key>NS.keys</key><array>" + ref(2) +
                       "</array><key>NS.objects</key><array>" + ref(2) +
                       "</array><key>$class</key>" + ref(3) + "</dict>",
                   "<integer>7</integer>", classDescription("NSDictionary")}),
       "not a string"},
      {"keys without values",
       xmlArchive({null,
                   "<dict><key>NS.keys</key><array>" + ref(2) +
                       "</array><key>NS.objects</key><array/><key>$class</key>" + ref(3) +
                       "</dict>",
                   "<string>k</string>", classDescription("NSDictionary")}),
       "keys as values"},
      {"URL without relative part",
       xmlArchive({null,
                   "<dict><key>NS.base</key>" + ref(0) + "<key>$class</key>" + ref(2) + "</dict>",
                   classDescription("NSURL")}),
       "NS.relative"},
      // libplist merges a key given twice in XML, but keeps both in binary.
      {"field given twice", replaced(twoPages, "pageB", "pageA"), "field pageA twice"},
      {"inline container field",
       xmlArchive({null, "<dict><key>list</key><array/><key>$class</key>" + ref(2) + "</dict>",
                   classDescription("VNTEdition")}),
       "inline container"},
      {"invalid UTF-8", xmlArchive({null, "<string>\xff\xfe</string>"}), "UTF-8"},
      {"deep object graph", arrayChain(kMaxNestingDepth + 10, 1), "nested too deeply"},
      {"exponential sharing", arrayChain(64, 2), "budget"},
      {"deep XML nesting", "<plist>" + repeated("<array>", 300000), "nested too deeply"},
      {"XML comment",
       replaced(xmlArchive({null}, "<key>root</key>" + ref(0)), "<dict>", "<!-- </dict> --><dict>"),
       "comments"},
      {"deep binary nesting", binaryChain(300000, 1), "nested too deeply"},
      {"binary sharing bomb", binaryChain(64, 2), "budget"},
      {"deep binary nesting, members first", binaryChain(300000, 1, true), "nested too deeply"},
      {"binary sharing bomb, members first", binaryChain(64, 2, true), "budget"},
      {"binary class reference out of range",
       replaced(setArchive, std::string("\x80\x07", 2), std::string("\x80\x63", 2)),
       "out of range"},
      {"binary self reference",
       replaced(setArchive, std::string("\x80\x02", 2), std::string("\x80\x01", 2)),
       "contains itself"},
      {"binary wrong $archiver", replaced(setArchive, "NSKeyedArchiver", "NSKeyedArchivez"),
       "$archiver"},
      // libplist would abort the process on reading these strings.
      {"NUL in binary string",
       replaced(setArchive, "NSKeyedArchiver", std::string("NSKeyed\0rchiver", 15)), "NUL"},
      {"NUL in XML", xmlArchive({null, std::string("<string>a\0b</string>", 20)}), "NUL"},
      {"NUL character reference", xmlArchive({null, "<string>a&#0;b</string>"}),
       "character reference"},
      {"character reference overflowing to NUL",
       xmlArchive({null, "<string>&#x100000000;</string>"}), "character reference"},
  };
  // The cases with 300000 levels also guard the stack: a reader that recursed without a limit
  // would crash here instead of returning an error.
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(readArchive(c.bytes, &error).has_value()) << c.name;
    EXPECT_EQ(error.domain, kCocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code, kCoderReadCorruptError) << c.name;
    EXPECT_NE(error.description.find(c.says), std::string::npos)
        << c.name << ": " << error.description;
  }
}

// A binary keyed archive laid out as our archiver lays one out: every object
// after those it refers to, every UID after the object it leads to, the top
// last. The root is a VNTRecord whose field "deep" holds object 2; object
// `uid` (from 2) is an NSArray whose members are the objects
// `arrays[uid - 2]`. An array that refers to itself or to an earlier one
// cannot keep that order and gets its UIDs first.
std::string inOrderArchive(const std::vector<std::vector<std::uint64_t>>& arrays) {
  using Index = std::uint16_t;  // every reference takes two bytes
  // Holds the serialised objects in file order. A position in this vector is the index other
  // objects use to refer to one, so entries are only ever appended.
  std::vector<std::string> objects;
  // Returns the index of the object just added. Arguments are evaluated before the call they
  // belong to, so in nested calls the inner objects are appended first, and this is what puts
  // every object after those it refers to.
  const auto add = [&](std::string bytes) {
    objects.push_back(std::move(bytes));
    return static_cast<Index>(objects.size() - 1);
  };
  const auto twoBytes = [](std::uint64_t n) {
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  // A marker with its length, in the marker or in an integer after it.
  const auto marker = [&](unsigned type, std::size_t length) {
    // Lengths below 15 fit in the low four bits. Longer ones put 0xF there and add a two-byte
    // integer, whose own marker is 0x11: an array of 40 starts with AF 11 00 28. The long chains
    // need this for their $objects array.
    if (length < 15) return std::string(1, static_cast<char>(type << 4 | length));
    return std::string{static_cast<char>(type << 4 | 0xF), '\x11'} + twoBytes(length);
  };
  // Writes the ASCII string type, one byte for each character, and shares nothing: two calls with
  // the same text give two objects. Callers that want sharing keep the index, as is done with
  // classKey and membersKey.
  const auto text = [&](const std::string& t) { return add(marker(0x5, t.size()) + t); };
  const auto array = [&](const std::vector<Index>& members) {
    std::string bytes = marker(0xA, members.size());
    for (const Index m : members) bytes += twoBytes(m);
    return add(bytes);
  };
  // The format wants the references to the keys together, followed by those to the values in the
  // same order, hence two loops over the entries.
  const auto dictionary = [&](const std::vector<std::pair<Index, Index>>& entries) {
    std::string bytes = marker(0xD, entries.size());
    for (const auto& entry : entries) bytes += twoBytes(entry.first);
    for (const auto& entry : entries) bytes += twoBytes(entry.second);
    return add(bytes);
  };
  // Remembers which UID objects exist, so each number gets one. The first request also fixes its
  // place in the file, which is why uid() has to be called after the object that the UID leads to
  // has been added, wherever the graph allows that.
  std::map<std::uint64_t, Index> uids;
  const auto uid = [&](std::uint64_t n) {
    if (!uids.count(n)) uids[n] = add('\x81' + twoBytes(n));
    return uids[n];
  };
  // The elements of a braced list are evaluated from left to right, so the order in the file is
  // fixed: the class name, the key, "NSObject", the class array, the second key and then the
  // dictionary.
  const auto classDescriptionOf = [&](const std::string& className) {
    const Index name = text(className);
    return dictionary(
        {{text("$classes"), array({name, text("NSObject")})}, {text("$classname"), name}});
  };
  // For two arrays the UIDs are: 0 for "$null", 1 for the record, 2 and 3 for the arrays, 4 for
  // the NSArray class and 5 for the VNTRecord class, six entries in all. `table` maps each UID to
  // the index of its object in the file.
  const std::uint64_t arrayClass = arrays.size() + 2;
  const std::uint64_t recordClass = arrays.size() + 3;
  std::vector<Index> table(arrays.size() + 4);
  table[0] = text("$null");
  table[arrayClass] = classDescriptionOf("NSArray");
  table[recordClass] = classDescriptionOf("VNTRecord");
  const Index classKey = text("$class");
  const Index membersKey = text("NS.objects");
  // Runs from the highest UID down because a chain refers upwards: array 3 has to be in the file
  // before array 2 asks for uid(3). The classes were added earlier for the same reason. Stopping
  // at 2 keeps the unsigned counter from passing below zero.
  for (std::uint64_t n = arrays.size() + 1; n >= 2; --n) {
    std::vector<Index> members;
    for (const std::uint64_t m : arrays[n - 2]) members.push_back(uid(m));
    table[n] = dictionary({{membersKey, array(members)}, {classKey, uid(arrayClass)}});
  }
  // The record comes after the arrays because its field refers to object 2. Its UID is requested
  // later still, as the value of "root".
  table[1] = dictionary({{text("deep"), uid(2)}, {classKey, uid(recordClass)}});
  const Index version = add(std::string{'\x12', 0, 1, '\x86', '\xA0'});  // 100000
  // Has to be the last object added: the trailer names objects.size() - 1 as the top, so anything
  // appended after it would become the root of the property list.
  dictionary({{text("$archiver"), text("NSKeyedArchiver")},
              {text("$objects"), array(table)},
              {text("$top"), dictionary({{text("root"), uid(1)}})},
              {text("$version"), version}});
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += object;
  }
  const std::uint64_t start = out.size();
  for (const std::uint32_t offset : offsets)
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(offset >> shift);
  // Offsets take four bytes and references two; the second width must agree with twoBytes(), which
  // wrote them.
  out += std::string(6, '\0') + "\x04\x02";
  for (const std::uint64_t field : {std::uint64_t{objects.size()}, objects.size() - 1, start})
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(field >> shift);
  return out;
}

// Our archiver's layout lets the layout check measure the object graph in
// the same pass; whatever that pass passes, the graph's own bounds must
// still hold when an object is opened, before any field is read, and say
// the same where they do not.
TEST(KeyedArchive, GraphBoundsHoldInOurArchiversLayout) {
  // A chain of `length` arrays from object 2, each holding the next
  // `fanout` times.
  const auto chain = [](std::uint64_t length, int fanout) {
    // Objects 2 to `length` each hold the next one, and object `length` + 1 is the empty array at
    // the end, which makes `length` arrays below the record. chain(1, 1) is just the empty one.
    std::vector<std::vector<std::uint64_t>> arrays;
    for (std::uint64_t uid = 2; uid < length + 1; ++uid) arrays.emplace_back(fanout, uid + 1);
    arrays.emplace_back();
    return inOrderArchive(arrays);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string says;  // empty: opens
  };
  // The limits are tried from both sides: kMaxNestingDepth arrays under the record open and one
  // more is refused. Twelve arrays with fanout 2 count as 4095 if every path is followed, which
  // still fits the budget, while 64 of them do not. In the last case $objects has five entries, so
  // UID 9 leads nowhere.
  const std::vector<Case> cases = {
      {"short chain", chain(40, 1), ""},
      {"longest chain", chain(kMaxNestingDepth, 1), ""},
      {"too long a chain", chain(kMaxNestingDepth + 1, 1), "nested too deeply"},
      {"sharing within the budget", chain(12, 2), ""},
      {"sharing bomb", chain(64, 2), "budget"},
      {"self reference", inOrderArchive({{2}}), "contains itself"},
      {"cycle of two", inOrderArchive({{3}, {2}}), "contains itself"},
      {"member out of range", inOrderArchive({{9}}), "out of range"},
  };
  for (const Case& c : cases) {
    Error error;
    const std::optional<ArchivedObject> opened = ArchivedObject::open(c.bytes, &error, &kXml);
    // One comparison covers both outcomes: the archive must open exactly when no phrase is given.
    EXPECT_EQ(opened.has_value(), c.says.empty()) << c.name << ": " << error.description;
    if (!c.says.empty()) {
      EXPECT_NE(error.description.find(c.says), std::string::npos)
          << c.name << ": " << error.description;
    }
  }
  // The layout is what it says: the record reads back.
  Error error;
  // Guards the builder itself. Were its bytes malformed, the refusals above could come from that
  // and not from the bounds, so a short chain has to decode into one array holding an empty one.
  const std::optional<Value> read = readArchive(chain(2, 1), &error);
  ASSERT_TRUE(read) << error.description;
  ASSERT_TRUE(read->find("deep"));
  EXPECT_EQ(*read->find("deep"), Value::array({Value::array()}));
}

// Lists in either writer's order are checked in one pass rather than walked;
// the bounds must not move with the order.
TEST(KeyedArchive, NestingBoundIsTheSameInEitherObjectOrder) {
  // describe() works on the plain property list, without $objects or classes, so this is the bound
  // on containers in the file: kMaxNestingDepth + 1 arrays pass and one more is refused, whether
  // the top is the first or the last object.
  for (const bool membersFirst : {false, true}) {
    Error error;
    const auto deepest = describe(binaryChain(kMaxNestingDepth + 1, 1, membersFirst), &error);
    EXPECT_TRUE(deepest.has_value()) << membersFirst << ": " << error.description;
    EXPECT_FALSE(describe(binaryChain(kMaxNestingDepth + 2, 1, membersFirst), &error));
    EXPECT_NE(error.description.find("nested too deeply"), std::string::npos)
        << membersFirst << ": " << error.description;
    // Sharing within the budget is read, however often a member is shared.
    EXPECT_TRUE(describe(binaryChain(12, 2, membersFirst), &error).has_value())
        << membersFirst << ": " << error.description;
  }
}

// A binary property list whose top object is a collection (`type` 0xA an
// array, 0xD a dictionary) claiming `members` members, with the string "k"
// before it and `referenceBytes` bytes of references to that string after
// its marker, right up to the offset table.
std::string collectionList(unsigned type, unsigned members, unsigned refWidth,
                           std::size_t referenceBytes) {
  std::string bytes = "bplist00";
  // The string is object 0 at offset 8 and takes two bytes, the marker 0x51 for one ASCII
  // character and the character, so the collection is object 1 at offset 10.
  bytes += "\x51k";
  const std::size_t collection = bytes.size();
  // The count shares a byte with the type, so `members` has to stay below 15.
  bytes += static_cast<char>(type << 4 | members);
  // Zero bytes are references to object 0, the string, whatever the reference width is. The number
  // of bytes is up to the caller and need not agree with `members`.
  bytes.append(referenceBytes, '\0');
  const std::size_t table = bytes.size();
  // The offset table has two entries of one byte each, 8 for the string and 10 for the collection,
  // which is why the offset width written below is 1.
  bytes += '\x08';
  bytes += static_cast<char>(collection);
  bytes.append(6, '\0');
  bytes += '\x01';
  bytes += static_cast<char>(refWidth);
  for (const std::uint64_t field : {std::uint64_t{2}, std::uint64_t{1}, std::uint64_t{table}})
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(field >> shift);
  return bytes;
}

// A collection's references must end before the offset table: the last
// byte counts, for arrays and dictionaries (keys and values) alike.
TEST(KeyedArchive, ACollectionThatRunsIntoTheOffsetTableIsRefused) {
  struct Case {
    const char* name;
    unsigned type, members, refWidth;
    std::size_t referenceBytes;
  };
  // `referenceBytes` is the exact need: members times width for an array and twice that for a
  // dictionary, which has a key and a value for each member. Two members with two-byte references
  // in a dictionary make 2 * 2 * 2 = 8.
  const std::vector<Case> cases = {
      {"array", 0xA, 3, 1, 3},
      {"array of two-byte references", 0xA, 2, 2, 4},
      {"dictionary", 0xD, 2, 1, 4},
      {"dictionary of two-byte references", 0xD, 2, 2, 8},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_TRUE(describe(collectionList(c.type, c.members, c.refWidth, c.referenceBytes), &error))
        << c.name << ": " << error.description;
    // One byte less moves the table up, so the collection's last reference would take its final
    // byte from the offset table. That byte lies inside the file, so a check against the file size
    // alone would not notice it.
    EXPECT_FALSE(
        describe(collectionList(c.type, c.members, c.refWidth, c.referenceBytes - 1), &error))
        << c.name << " one byte short";
    EXPECT_NE(error.description.find("collection is truncated"), std::string::npos)
        << c.name << ": " << error.description;
  }
}

TEST(KeyedArchive, EveryTruncationOfTheFixturesYieldsAnError) {
  for (const FixtureCase& c : fixtureCases()) {
    const std::string bytes = fixture(c.name);
    // Cutting off only the final newline of an XML archive leaves it whole.
    const std::size_t end = bytes.find_last_not_of("\r\n") + 1;
    // Tries every length from 0 up to one byte short of `end`, so a cut inside a marker, a
    // reference, the offset table or a closing tag is covered. The work grows with the square of
    // the file size, which is bearable for small fixtures only.
    for (std::size_t length = 0; length < end; ++length) {
      Error error;
      EXPECT_FALSE(readArchive(bytes.substr(0, length), &error).has_value())
          << c.name << " cut at " << length;
      EXPECT_EQ(error.code, kCoderReadCorruptError) << c.name << " cut at " << length;
    }
  }
}

// A platform without an XML reader still reads the binary archives the
// shell writes, and says plainly why an XML one is not read.
TEST(KeyedArchive, WithoutAConverterOnlyBinaryArchivesAreRead) {
  const std::string xml = fixture("array-of-strings.plist");
  const std::string binary = archive(strings({"baa", "black"}), nullptr).value();
  Error error;
  // Calls the library functions without the last argument instead of using the wrappers above,
  // which would supply the converter.
  EXPECT_TRUE(unarchive(binary, &error).has_value()) << error.description;
  EXPECT_TRUE(unarchiveStringArray(binary, &error).has_value()) << error.description;
  EXPECT_FALSE(unarchive(xml, &error).has_value());
  EXPECT_NE(error.description.find("not a binary property list"), std::string::npos)
      << error.description;
  EXPECT_FALSE(describePlist(xml, &error).has_value());
  // The same bytes are read once a converter is given, so the refusals above are due to its
  // absence and not to the fixture.
  EXPECT_TRUE(readArchive(xml, &error).has_value()) << error.description;
}

// --- Reading an object field by field --------------------------------------

ArchivedObject openObject(std::string_view bytes) {
  // Meant for archives that must open. If one does not, the description is reported first and
  // value() then throws, which ends the test, since there is no object to return. The move takes
  // the object out of the optional without copying it.
  Error error;
  auto object = ArchivedObject::open(bytes, &error, &kXml);
  EXPECT_TRUE(object.has_value()) << error.description;
  return std::move(object).value();
}

// What texts() answers for a field holding `value`.
std::optional<std::vector<std::string>> textsOf(const Value& value) {
  // States the rule independently of the class under test: only an array gives a list, and a set
  // gives nothing. Within an array URLs appear in absolute form, strings as they are, and other
  // members are skipped. The six `links` below therefore give four texts, leaving out the integer
  // and the nested array.
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Value& item : value.items()) {
    if (item.isUrl()) texts.push_back(item.asUrl().absoluteString());
    if (item.isString()) texts.push_back(item.asString());
  }
  return texts;
}

// Every field reads as the whole object's field reads, in each of the
// three ways, whether the archive is ours or Foundation's.
TEST(KeyedArchive, AnArchivedObjectReadsEachFieldAsTheWholeObjectDoes) {
  // The base has a base of its own but is already absolute, so the outer one must have no effect
  // when "2.html" or "cover.jpg" is resolved.
  const Url base("https://cdn.example.org/issues/", Url("https://ignored.example.org/"));
  std::vector<Value> links = {Value::url(Url("https://a.example.org/1.html")),
                              Value::url(Url("2.html", base)),
                              Value::url(Url("/3.html", base)),
                              Value::string("4.html"),
                              Value::integer(5),
                              strings({"nested"})};
  // Chosen so that each way of reading both succeeds and gives nothing for some field. `json`
  // converts, while notJson holds data and urlInJson holds a URL and so have no JSON form; linkSet
  // has the members of `links` but gives no texts because it is a set.
  Entries fields = {
      {"id", Value::integer(42).inlined()},
      {"flag", Value::boolean(true).inlined()},
      {"ratio", Value::real(0.5).inlined()},
      {"title", Value::string("Spring Ã©dition")},
      {"absent", Value::nil()},
      {"cover", Value::url(Url("cover.jpg", base))},
      {"links", Value::array(links).asMutable()},
      {"linkSet", Value::set(links)},
      {"json", Value::dictionary({{"a", Value::array({Value::null(), Value::integer(1)})},
                                  {"b", Value::dictionary({{"c", Value::string("d")}})},
                                  {"e", Value::real(2.5)}})},
      {"notJson", Value::dictionary({{"bytes", Value::data({1, 2})}, {"n", Value::integer(1)}})},
      {"urlInJson", Value::array({Value::integer(1), Value::url(Url("x"))})},
      {"other",
       Value::object("VNTOther", {"VNTOther", "NSObject"}, {{"x", Value::integer(1).inlined()}})},
  };
  // Adds the content of every fixture as a further field, which also brings in field names
  // containing dots and hyphens.
  for (const FixtureCase& c : fixtureCases()) fields.emplace_back(c.name, c.value);
  const Value record = Value::object("VNTRecord", {"VNTRecord", "NSObject"}, fields);
  // Ours, and as Foundation lays it out: the URL fixture's own bytes inside.
  const std::string ours = archive(record, nullptr).value();
  // The entries are 0 "$null", 1 the record, 2 the cover URL, 3 its base, 4 the relative part, 5
  // the record's class and 6 the class shared by both URLs. The base holds its relative part as a
  // string in place instead of a reference, so both forms have to be understood.
  const std::string foundations = xmlArchive(
      {"<string>$null</string>",
       "<dict><key>cover</key>" + ref(2) + "<key>n</key><integer>7</integer><key>$class</key>" +
           ref(5) + "</dict>",
       "<dict><key>NS.base</key>" + ref(3) + "<key>NS.relative</key>" + ref(4) +
           "<key>$class</key>" + ref(6) + "</dict>",
       "<dict><key>NS.base</key>" + ref(0) +
           "<key>NS.relative</key><string>https://www.example.com/a/</string><key>$class</key>" +
           ref(6) + "</dict>",
       "<string>foo.xml</string>", classDescription("VNTRecord"), classDescription("NSURL")});

  for (const std::string& bytes : {ours, foundations}) {
    Error error;
    const std::optional<Value> whole = readArchive(bytes, &error);
    ASSERT_TRUE(whole && whole->isObject()) << error.description;
    ArchivedObject object = openObject(bytes);
    EXPECT_EQ(object.className(), whole->asObject().className);
    std::vector<std::string> names;
    for (const auto& [name, value] : whole->asObject().fields) names.push_back(name);
    EXPECT_EQ(object.fieldNames(), names);
    // The results are compared as optionals: where toJson() refuses a value or textsOf() gives
    // none, the object has to give none as well. All fields are read from one object in turn, so a
    // read that disturbed the next one would show.
    for (const auto& [name, value] : whole->asObject().fields) {
      SCOPED_TRACE(name);
      EXPECT_EQ(object.field(name), value);
      EXPECT_EQ(object.texts(name), textsOf(value));
      EXPECT_EQ(object.json(name), toJson(value, nullptr));
    }
    // A field that does not exist is not a failure: it reads as nil and as neither texts nor JSON.
    EXPECT_TRUE(object.field("missing").isNil());
    EXPECT_FALSE(object.texts("missing") || object.json("missing"));
    // Asking for JSON or texts where the field has none must not count as a failure either. If it
    // did, the reads after it would have given nothing and the loop would already have failed.
    EXPECT_FALSE(object.failure()) << object.failure()->description;
  }
  EXPECT_EQ(openObject(foundations).field("cover").asUrl().absoluteString(),
            "https://www.example.com/a/foo.xml");
}

// A malformed field fails when it is read, and every read after it answers
// nothing; what opening checks fails at once, however few fields are read.
TEST(KeyedArchive, AnArchivedObjectFailsAsUnarchiveFails) {
  const std::string null = "<string>$null</string>";
  // The entries are 0 "$null", 1 the record, 2 its class, 3 the text of `later`, and from 4 on
  // whatever is passed in `more`. A bad field therefore starts at ref(4), and in the cases below
  // that add an array there, the array's class is entry 5.
  const auto record = [&](const std::string& badField, std::vector<std::string> more = {}) {
    std::vector<std::string> objects = {null,
                                        "<dict><key>good</key><integer>1</integer><key>bad</key>" +
                                            badField + "<key>later</key>" + ref(3) +
                                            "<key>$class</key>" + ref(2) + "</dict>",
                                        classDescription("VNTRecord"), "<string>later</string>"};
    objects.insert(objects.end(), more.begin(), more.end());
    return xmlArchive(objects);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string says;
  };
  // Built in binary so that one byte can be changed. 0x7F is still ASCII, so the text is stored
  // byte by byte and the edit to 0xFF keeps the length; the string is damaged and the rest of the
  // archive is not.
  const std::string withText = archive(Value::object("VNTRecord", {"VNTRecord", "NSObject"},
                                                     {{"good", Value::integer(1).inlined()},
                                                      {"bad", Value::string("text\x7f")},
                                                      {"later", Value::string("later")}}),
                                       nullptr)
                                   .value();
  // Faults that opening does not look for: an object's class and the encoding of a text are
  // examined when the field is read. The fields before the bad one must therefore still be
  // readable.
  const std::vector<Case> whenRead = {
      {"object without class", record(ref(4), {"<dict/>"}), "$class"},
      {"class out of range", record(ref(4), {arrayObject({}, 4000000000)}), "out of range"},
      {"invalid UTF-8", replaced(withText, "text\x7f", "text\xff"), "UTF-8"},
  };
  for (const Case& c : whenRead) {
    SCOPED_TRACE(c.name);
    ArchivedObject object = openObject(c.bytes);
    EXPECT_EQ(object.field("good"), Value::integer(1).inlined());
    EXPECT_TRUE(object.field("bad").isNil());
    ASSERT_TRUE(object.failure());
    EXPECT_EQ(object.failure()->code, kCoderReadCorruptError);
    EXPECT_NE(object.failure()->description.find(c.says), std::string::npos)
        << object.failure()->description;
    // The field `later` is sound in all three archives. It reads as nil because the object
    // remembers its first failure, so a caller may read several fields and look at failure() once
    // at the end.
    EXPECT_TRUE(object.field("later").isNil());
    EXPECT_FALSE(readArchive(c.bytes, nullptr)) << "unarchive reads it";
  }
  // Faults found by opening alone, with no field read. They concern the shape as a whole: what the
  // root is, whether references stay inside $objects and form no cycle, and whether a field holds
  // a container directly.
  const std::vector<Case> whenOpened = {
      {"an array", xmlArchive({null, arrayObject({}, 2), classDescription("NSArray")}),
       "not an object"},
      {"nil", xmlArchive({null}, "<key>root</key>" + ref(0)), "nil"},
      {"cycle in a field", record(ref(4), {arrayObject({4}, 5), classDescription("NSArray")}),
       "contains itself"},
      {"member out of range", record(ref(4), {arrayObject({99}, 5), classDescription("NSArray")}),
       "out of range"},
      {"inline container", record("<array/>"), "inline container"},
      {"not a keyed archive", "<plist><array/></plist>", "not a dictionary"},
  };
  for (const Case& c : whenOpened) {
    Error error;
    EXPECT_FALSE(ArchivedObject::open(c.bytes, &error, &kXml)) << c.name;
    EXPECT_EQ(error.code, kCoderReadCorruptError) << c.name;
    EXPECT_NE(error.description.find(c.says), std::string::npos)
        << c.name << ": " << error.description;
  }
}

// Graphs laid out in the archivers' order are measured in one pass, others
// walked: the bounds must not move with the order.
TEST(KeyedArchive, ObjectGraphBoundsAreTheSameInEitherOrder) {
  // A chain of `length` arrays, the last empty; `forward`: each refers to
  // the next object, else to the one before, the root last.
  const auto chain = [](int length, bool forward) {
    // Entry 0 is "$null", the arrays are 1 to `length` and the class is `length` + 1. Going
    // forward, the root is 1 and the empty array is the last; otherwise the root is `length` and
    // entry 1 is the empty one. Both orders describe the same value.
    std::vector<std::string> objects{"<string>$null</string>"};
    const std::uint64_t classUid = length + 1;
    for (int i = 1; i <= length; ++i) {
      const bool last = forward ? i == length : i == 1;
      objects.push_back(arrayObject(last ? std::vector<std::uint64_t>{}
                                         : std::vector<std::uint64_t>{forward ? i + 1u : i - 1u},
                                    classUid));
    }
    objects.push_back(classDescription("NSArray"));
    return xmlArchive(objects, "<key>root</key>" + ref(forward ? 1 : length));
  };
  for (const bool forward : {true, false}) {
    Error error;
    EXPECT_TRUE(readArchive(chain(kMaxNestingDepth + 1, forward), &error))
        << forward << ": " << error.description;
    EXPECT_FALSE(readArchive(chain(kMaxNestingDepth + 2, forward), &error)) << forward;
    EXPECT_NE(error.description.find("nested too deeply"), std::string::npos)
        << forward << ": " << error.description;
  }

  // Decoding checks depth and size again, so the bounds of the measure
  // alone show where nothing is decoded: in a field that opening an object
  // does not read. A record whose field "deep" holds a chain of `length`
  // arrays, each referring `fanout` times to the next (`forward`) or to the
  // one before.
  const auto record = [](int length, int fanout, bool forward) {
    // The record is entry 1 and the arrays run from 2 to `length` + 1, followed by the NSArray
    // class and the VNTRecord class. The record is the root in both orders; what changes is the
    // end of the chain that "deep" refers to.
    std::vector<std::string> objects{"<string>$null</string>"};
    const std::uint64_t first = 2;
    const std::uint64_t last = length + 1;
    objects.push_back("<dict><key>deep</key>" + ref(forward ? first : last) + "<key>$class</key>" +
                      ref(last + 2) + "</dict>");
    for (std::uint64_t uid = first; uid <= last; ++uid) {
      const bool end = uid == (forward ? last : first);
      const std::uint64_t next = forward ? uid + 1 : uid - 1;
      objects.push_back(arrayObject(std::vector<std::uint64_t>(end ? 0 : fanout, next), last + 1));
    }
    objects.push_back(classDescription("NSArray"));
    objects.push_back(classDescription("VNTRecord"));
    return xmlArchive(objects);
  };
  for (const bool forward : {true, false}) {
    Error error;
    // The record takes up one level itself: kMaxNestingDepth arrays below it are as deep as the
    // kMaxNestingDepth + 1 arrays accepted without a record above.
    EXPECT_TRUE(ArchivedObject::open(record(kMaxNestingDepth, 1, forward), &error, &kXml))
        << forward << ": " << error.description;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {record(kMaxNestingDepth + 1, 1, forward), "nested too deeply"},
        {record(64, 2, forward), "budget"},
    };
    for (const auto& [bytes, says] : refused) {
      EXPECT_FALSE(ArchivedObject::open(bytes, &error, &kXml)) << forward << ": " << says;
      EXPECT_NE(error.description.find(says), std::string::npos)
          << forward << ": " << error.description;
    }
  }
}

// A name given twice is found however many fields an object has, and the
// failure names the shortest of several.
TEST(KeyedArchive, AFieldGivenTwiceIsNamed) {
  // Two fillers make an object of 8 fields and forty make one of 46, so a lookup that works
  // differently for short and long lists is tried both ways.
  for (const int fillers : {2, 40}) {
    Entries fields;
    for (int i = 0; i < fillers; ++i)
      fields.emplace_back("filler_" + std::to_string(100 + i), Value::integer(i).inlined());
    // Found in the order long, short, middle: neither the first nor the last.
    for (const char* name : {"long_field_a", "zz_a", "mid_a", "long_field_b", "zz_b", "mid_b"})
      fields.emplace_back(name, Value::integer(1).inlined());
    const auto bytes =
        archive(Value::object("VNTRecord", {"VNTRecord", "NSObject"}, fields), nullptr);
    ASSERT_TRUE(bytes);
    // Each second name is turned into its partner of the same length, which leaves the binary
    // offsets valid and gives three names that occur twice. Of these zz_a, with four characters,
    // is the shortest and must be the one named, whichever pair is met first.
    const std::string twice =
        replaced(replaced(replaced(*bytes, "long_field_b", "long_field_a"), "zz_b", "zz_a"),
                 "mid_b", "mid_a");
    Error error;
    EXPECT_FALSE(ArchivedObject::open(twice, &error, &kXml)) << fillers;
    EXPECT_NE(error.description.find("has the field zz_a twice"), std::string::npos)
        << fillers << ": " << error.description;
    // The unedited archive has to open, which shows that the refusal above comes from the repeated
    // names and not from the number of fields.
    EXPECT_TRUE(ArchivedObject::open(*bytes, &error, &kXml))
        << fillers << ": " << error.description;
  }
}

// A caller that does not want the reason may pass null. Each call here fails, because only on
// failure would there be something to write through the pointer.
TEST(KeyedArchive, ErrorIsOptional) {
  EXPECT_FALSE(readArchive("garbage", nullptr).has_value());
  EXPECT_FALSE(archive(Value::array({Value::nil()}), nullptr).has_value());
  EXPECT_FALSE(describe("", nullptr).has_value());
}

}  // namespace
}  // namespace vantrel::platform::keyed
