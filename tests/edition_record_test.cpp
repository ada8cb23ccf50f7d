/*
 * Checks how an edition record is built from the web service's JSON dictionary, how it is turned
 * back into JSON for a reader, and how it survives a trip through keyed-archive bytes.
 * Construction validates, maps the orientation for the current screen and keeps the received
 * dictionary, so the later checks compare derived fields with that untouched copy. The archive
 * checks go both ways: records are written and their layout inspected, and hand-built archives are
 * decoded to pin down missing keys, foreign number kinds and bytes that hold no edition. The
 * fixture's platform supplies screen, log and folders, so a screen size must be set before the
 * record that depends on it is constructed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "editions/EditionArchive.h"
#include "editions/VNTEdition.h"
#include "platform/KeyedArchive.h"
#include "support/PlatformWrappers.h"
#include "support/TestPlatform.h"

namespace vantrel {
namespace {

namespace keyed = platform::keyed;
using nlohmann::json;

// Each test gets a fresh platform, so log counts and files from one test cannot leak into another.
// Records take no platform argument; they reach this one because it is in place while they are
// built.
class EditionRecordTest : public ::testing::Test {
 protected:
  testing::TestPlatform platform;

  // Affects only records constructed afterwards. An existing record keeps the orientation it was
  // given, which the archive round trip relies on when it shrinks the screen halfway.
  void setScreen(double width, double height) {
    platform.platform().device->setMainScreenSize({width, height});
  }

  // The message of the rejection, or "" when the dictionary is accepted.
  static std::string rejection(const json& dictionary) {
    // Only InvalidEditionError is turned into text. An exception of another type leaves this
    // function and fails the calling test instead of passing for a rejection.
    try {
      VNTEdition edition(dictionary, std::nullopt);
    } catch (const InvalidEditionError& error) {
      return error.what();
    }
    return "";
  }
};

// The real file system on a platform that reports no library folder.
class NoLibrary final : public testing::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Replaces just this one answer; the inherited constructor takes the file system to wrap, and
  // the other calls keep the wrapper's behaviour.
  std::vector<std::filesystem::path> libraryDirectories() const override { return {}; }
};

// Every one of the 17 archived values, compared one by one so that a
// failure names the field.
void expectSameRecord(const VNTEdition& actual, const VNTEdition& expected) {
  // Fields are compared directly because operator== on editions looks at the ID alone and would
  // accept two records that differ everywhere else. EXPECT rather than ASSERT lets one run report
  // all the fields that differ.
  EXPECT_EQ(actual.editionID, expected.editionID);
  EXPECT_EQ(actual.editionApplicationID, expected.editionApplicationID);
  EXPECT_EQ(actual.orientation, expected.orientation);
  EXPECT_EQ(actual.title, expected.title);
  EXPECT_EQ(actual.summary, expected.summary);
  EXPECT_EQ(actual.internalVersion, expected.internalVersion);
  EXPECT_EQ(actual.externalVersion, expected.externalVersion);
  EXPECT_EQ(actual.internalTimePublic, expected.internalTimePublic);
  EXPECT_EQ(actual.externalTimePublic, expected.externalTimePublic);
  EXPECT_EQ(actual.internalForceUpdate, expected.internalForceUpdate);
  EXPECT_EQ(actual.externalForceUpdate, expected.externalForceUpdate);
  EXPECT_EQ(actual.internalPublic, expected.internalPublic);
  EXPECT_EQ(actual.externalPublic, expected.externalPublic);
  EXPECT_EQ(actual.pageURLs, expected.pageURLs);
  EXPECT_EQ(actual.coverImageRequestURL, expected.coverImageRequestURL);
  EXPECT_EQ(actual.bookshelfEdition, expected.bookshelfEdition);
  EXPECT_EQ(actual.initializerDictionary, expected.initializerDictionary);
}

// An edition as the web service lists it, every modelled key set to a value
// that differs from its default, plus one key the record does not model.
json fullEdition() {
  // Flags appear both as 1 and as true, and times both as a whole number and with a fraction, so
  // each form is read at least once. The unmodelled theme nests an array and a null, which must
  // come through the archive inside the initializer dictionary.
  return json::parse(R"({
    "edition_id": 42,
    "edition_application_id": 77,
    "edition_orientation": 0,
    "edition_cover_image": "https://cdn.example.org/covers/42.jpg",
    "edition_title": "Spring issue",
    "edition_summary": "Gardens and kitchens",
    "edition_internal_version": 3,
    "edition_external_version": 2.5,
    "edition_internal_time_public": 1700000000,
    "edition_external_time_public": 1700003600.5,
    "edition_internal_force_update": 1,
    "edition_external_force_update": true,
    "edition_internal_public": 1,
    "edition_external_public": 1,
    "edition_reader_theme": {"font": "serif", "sizes": [12, 14], "accent": null}
  })");
}

TEST_F(EditionRecordTest, OrientationIsMappedAndSmallScreensKeepPortrait) {
  struct Case {
    double width, height;
    int given;
    std::int64_t expected;
  };
  // Expected values follow two steps. On a large screen 0 becomes 3 while 1 and 2 stay as they
  // are. If the shorter side is below 640 the result is 2 whatever was given: 1136x639 has a
  // shorter side of 639, so the given 1 ends as 2, while 640x1136 still maps 0 to 3.
  const std::vector<Case> cases = {
      {1024, 768, 0, 3},
      {1024, 768, 1, 1},
      {1024, 768, 2, 2},
      {390, 844, 0, 2},
      {390, 844, 1, 2},
      {390, 844, 2, 2},
      // The rule looks at the shorter side, and 640 itself is not small.
      {640, 1136, 0, 3},
      {1136, 639, 1, 2},
  };
  for (const auto& c : cases) {
    // The size has to be in place first, since the constructor is what applies the screen rule.
    setScreen(c.width, c.height);
    const VNTEdition edition({{"edition_id", 5}, {"edition_orientation", c.given}}, std::nullopt);
    EXPECT_EQ(edition.orientation, c.expected)
        << c.width << "x" << c.height << " orientation " << c.given;
  }
}

TEST_F(EditionRecordTest, DictionariesWithoutIdOrValidOrientationAreRejected) {
  // Two kinds of failure are kept apart: a number outside the accepted orientations is called
  // invalid, while text, null or an absent key counts as having no orientation at all. The ID is
  // equally strict, so the text "12" is refused. A JSON array has no keys to look up and must end
  // in the ordinary missing-ID rejection, not in a JSON type error.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"edition_id", 5}, {"edition_orientation", 5}}, "Invalid orientation parameter."},
      {{{"edition_id", 5}, {"edition_orientation", -1}}, "Invalid orientation parameter."},
      {{{"edition_id", 5}, {"edition_orientation", "1"}}, "Editions require an orientation."},
      {{{"edition_id", 5}, {"edition_orientation", nullptr}}, "Editions require an orientation."},
      {{{"edition_id", 5}}, "Editions require an orientation."},
      {{{"edition_id", "12"}, {"edition_orientation", 1}}, "Editions require an edition ID."},
      {{{"edition_orientation", 1}}, "Editions require an edition ID."},
      {json::array({42}), "Editions require an edition ID."},
  };
  for (const auto& [dictionary, message] : cases)
    EXPECT_EQ(rejection(dictionary), message) << dictionary.dump();
}

TEST_F(EditionRecordTest, EveryModelledKeyFillsItsField) {
  // The page list is the second constructor argument and not a dictionary key, so it must show up
  // in pageURLs and stay out of initializerDictionary.
  const VNTEdition edition(fullEdition(), std::vector<std::string>{"file:///p/page_000.html"});
  EXPECT_EQ(edition.editionID, 42);
  EXPECT_EQ(edition.editionApplicationID, 77);
  // The service sent 0. Getting 3 also shows that the test platform's default screen is not a
  // small one, as this test sets no size itself.
  EXPECT_EQ(edition.orientation, 3);
  EXPECT_EQ(edition.coverImageRequestURL, "https://cdn.example.org/covers/42.jpg");
  EXPECT_EQ(edition.title, "Spring issue");
  EXPECT_EQ(edition.summary, "Gardens and kitchens");
  EXPECT_EQ(edition.internalVersion, json(3));
  EXPECT_EQ(edition.externalVersion, json(2.5));
  EXPECT_EQ(edition.internalTimePublic, json(1700000000));
  EXPECT_EQ(edition.externalTimePublic, json(1700003600.5));
  EXPECT_TRUE(edition.internalForceUpdate);
  EXPECT_TRUE(edition.externalForceUpdate);
  EXPECT_TRUE(edition.isInternalPublic());
  EXPECT_TRUE(edition.isExternalPublic());
  EXPECT_FALSE(edition.isBookshelfEdition());
  EXPECT_EQ(edition.initializerDictionary, fullEdition());
  EXPECT_EQ(edition.pageURLs, std::vector<std::string>{"file:///p/page_000.html"});
  // The unmodelled theme key must pass in silence; warnings are for known keys with a wrong type.
  EXPECT_EQ(platform.log().count("WARNING: ", true), 0);
}

TEST_F(EditionRecordTest, ApplicationIdAcceptsNumericText) {
  // This ID is more lenient than edition_id, which rejects text. Numeric text is parsed with its
  // sign, and a real loses its fraction, so 12.9 gives 12.
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {"34", 34}, {34, 34}, {"-8", -8}, {12.9, 12}};
  for (const auto& [given, expected] : cases) {
    const VNTEdition edition(
        {{"edition_id", 1}, {"edition_orientation", 1}, {"edition_application_id", given}},
        std::nullopt);
    EXPECT_EQ(edition.editionApplicationID, expected) << given.dump();
  }
}

TEST_F(EditionRecordTest, OnlyEditionZeroIsTheBookshelf) {
  // The flag is derived from the ID during construction; the dictionary has no key for it.
  EXPECT_TRUE(VNTEdition({{"edition_id", 0}, {"edition_orientation", 1}}, std::nullopt)
                  .isBookshelfEdition());
  EXPECT_FALSE(VNTEdition({{"edition_id", 7}, {"edition_orientation", 1}}, std::nullopt)
                   .isBookshelfEdition());
}

TEST_F(EditionRecordTest, OptionalKeysOfTheWrongTypeAreLoggedAndIgnored) {
  // Six values have the wrong type and one, the external version, is valid. A null summary is
  // among the six: a key that is present with null is logged, while an absent key is not.
  json dictionary = {{"edition_id", 9},
                     {"edition_orientation", 1},
                     {"edition_cover_image", 17},
                     {"edition_title", 5},
                     {"edition_summary", nullptr},
                     {"edition_internal_version", "3"},
                     {"edition_internal_time_public", json::array()},
                     {"edition_external_public", "yes"},
                     {"edition_external_version", 4}};
  const VNTEdition edition(dictionary, std::nullopt);

  for (const char* key :
       {"edition_cover_image", "edition_title", "edition_summary", "edition_internal_version",
        "edition_internal_time_public", "edition_external_public"}) {
    // The whole message is matched here and must occur exactly once per key, so a key that is read
    // twice would show up.
    EXPECT_EQ(platform.log().count(std::string("WARNING: ") + key +
                                   " key present in edition JSON representation, but value is "
                                   "wrong type."),
              1)
        << key;
  }
  // Passing true lets part of a message match, so this totals the warnings for all keys. Six in
  // all means that the valid version and the two required keys caused none.
  EXPECT_EQ(platform.log().count("WARNING: ", true), 6);
  EXPECT_FALSE(edition.coverImageRequestURL);
  EXPECT_FALSE(edition.title);
  EXPECT_FALSE(edition.summary);
  EXPECT_FALSE(edition.internalVersion);
  EXPECT_FALSE(edition.internalTimePublic);
  // This field is a plain flag, so the rejected "yes" leaves it false, where the optional fields
  // above stay empty.
  EXPECT_FALSE(edition.externalPublic);
  // Construction went on past the bad keys.
  EXPECT_EQ(edition.externalVersion, json(4));
  // The bad values are ignored only for the fields. The stored dictionary still holds them exactly
  // as received.
  EXPECT_EQ(edition.initializerDictionary, dictionary);
}

TEST_F(EditionRecordTest, EqualityIsByIdAlone) {
  // The second record shares only the ID with the first, and the third shares everything except
  // the ID, so neither title nor orientation can be what decides.
  const VNTEdition first({{"edition_id", 3}, {"edition_orientation", 1}, {"edition_title", "A"}},
                         std::nullopt);
  const VNTEdition renamed({{"edition_id", 3}, {"edition_orientation", 2}, {"edition_title", "B"}},
                           std::nullopt);
  const VNTEdition other({{"edition_id", 4}, {"edition_orientation", 1}, {"edition_title", "A"}},
                         std::nullopt);
  EXPECT_TRUE(first.isEqual(renamed));
  EXPECT_TRUE(first == renamed);
  EXPECT_FALSE(first.isEqual(other));
}

TEST_F(EditionRecordTest, OrderingFollowsInternalPublicationTime) {
  const auto published = [](json time) {
    json dictionary = {{"edition_id", 1}, {"edition_orientation", 1}};
    // A null argument leaves the key out altogether. Storing the null would test a value of the
    // wrong type, which is logged, instead of an absent time.
    if (!time.is_null()) dictionary["edition_internal_time_public"] = time;
    return VNTEdition(dictionary, std::nullopt);
  };
  struct Case {
    json mine, theirs;
    int expected;
  };
  // The result is -1 when the receiver was published earlier, 1 when later and 0 when equal. An
  // absent time counts as 0, so it ties with an explicit 0 and comes before 5.
  const std::vector<Case> cases = {
      {100, 200, -1},   {200, 100, 1},
      {150, 150, 0},    {100.5, 100, 1},  // fractions of a second count
      {nullptr, 0, 0},                    // an absent time is the epoch
      {nullptr, 5, -1},
  };
  for (const auto& c : cases) {
    // The receiver is the left-hand side; swapping receiver and argument flips the sign, as the
    // first two cases show.
    EXPECT_EQ(published(c.mine).compareEditionsByInternalTimePublic(published(c.theirs)),
              c.expected)
        << c.mine << " against " << c.theirs;
  }
}

TEST_F(EditionRecordTest, JsonRepresentationPointsTheCoverAtTheLocalFile) {
  const VNTEdition edition(fullEdition(), std::nullopt);
  const json representation = edition.dictionaryForJSONRepresentation();

  // The location only: a list of editions must not touch the disk once per
  // edition (whoever lists them has the folders made off the main loop).
  const auto coverFolder = platform.dataDirectory() / "42" / "Cover_image";
  // Checked after the representation was made, so it proves that computing the cover's location
  // created neither the edition folder nor anything inside it.
  EXPECT_FALSE(std::filesystem::exists(platform.dataDirectory() / "42"));
  EXPECT_EQ(representation["edition_cover_image"],
            "file://" + (coverFolder / "cover.jpg").string());
  // Everything else is the dictionary as received: the unmodelled key, and
  // the orientation before mapping.
  json expected = fullEdition();
  // The cover is the one key that is rewritten, so it is taken out of both sides before the rest
  // is compared as a whole.
  expected.erase("edition_cover_image");
  json rest = representation;
  rest.erase("edition_cover_image");
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(representation["edition_orientation"], 0);
  EXPECT_EQ(edition.orientation, 3);
}

TEST_F(EditionRecordTest, JsonRepresentationWithoutLibraryLeavesTheKeyOut) {
  // No library folder: the cover has no location.
  platform.decorate([](PlatformServices& services) {
    // The replacement wraps the service already installed, and it must be in place before the
    // representation is asked for, because that is when the cover is located.
    services.files = std::make_shared<NoLibrary>(services.files);
  });
  const json representation =
      VNTEdition(fullEdition(), std::nullopt).dictionaryForJSONRepresentation();
  // The key has to vanish. Keeping the remote address from the dictionary would hand the reader a
  // URL where a local file is expected.
  EXPECT_FALSE(representation.contains("edition_cover_image"));
  EXPECT_EQ(representation["edition_title"], "Spring issue");
}

TEST_F(EditionRecordTest, ArchiveKeepsAllSeventeenValues) {
  setScreen(1024, 768);
  // Built while the screen is large, so the given 0 is stored as 3. The second page URL carries a
  // percent escape that must come back as written, neither decoded nor escaped again.
  const VNTEdition full(fullEdition(), std::vector<std::string>{
                                           "file:///data/42/page_000.html",
                                           "file:///data/42/page%20001.html",
                                       });
  // The only one of the three whose bookshelf flag is set by construction, so the flag is seen to
  // survive as true as well as false.
  const VNTEdition bookshelf({{"edition_id", 0}, {"edition_orientation", 2}}, std::nullopt);
  const VNTEdition nothingSet;  // every object-valued field absent
  // Decoding runs no screen rule: a small screen now must not change the
  // orientation that was stored.
  setScreen(390, 844);
  for (const VNTEdition* edition : {&full, &bookshelf, &nothingSet}) {
    Error error;
    const auto bytes = archiveEdition(*edition, &error);
    // ASSERT is needed here and below because the optional is dereferenced next; a failed step
    // must end the test.
    ASSERT_TRUE(bytes) << error.description;
    const auto decoded = unarchiveEdition(*bytes, &error);
    ASSERT_TRUE(decoded) << error.description;
    SCOPED_TRACE(edition->editionID);
    expectSameRecord(*decoded, *edition);
  }
  // Confirms that the record really held 3. Had it been 2 from the start, the small screen could
  // not have changed anything and the round trip would prove nothing about the screen rule.
  EXPECT_EQ(full.orientation, 3);
}

TEST_F(EditionRecordTest, ArchiveIsLaidOutAsFoundationWritesIt) {
  const VNTEdition edition(fullEdition(),
                           std::vector<std::string>{"file:///data/42/page_000.html"});
  const VNTEdition sparse({{"edition_id", 7}, {"edition_orientation", 1}}, std::nullopt);
  Error error;
  const auto bytes = archiveEdition(edition, &error);
  const auto sparseBytes = archiveEdition(sparse, &error);
  ASSERT_TRUE(bytes && sparseBytes) << error.description;
  // Works on the archived bytes rather than on a decoded record, so the layout is checked
  // independently of the decoder. References appear in the result as {"CF$UID": n}, where n is an
  // index into "$objects".
  const auto plist = keyed::describePlist(*bytes, &error);
  const auto sparsePlist = keyed::describePlist(*sparseBytes, &error);
  ASSERT_TRUE(plist && sparsePlist) << error.description;

  EXPECT_EQ((*plist)["$archiver"], "NSKeyedArchiver");
  EXPECT_EQ((*plist)["$top"], json::parse(R"({"root": {"CF$UID": 1}})"));
  const json& objects = (*plist)["$objects"];
  EXPECT_EQ(objects[0], "$null");
  const json& root = objects[1];
  // Follows one reference: it reads the index under the key and returns that entry of "$objects".
  // Using at() makes a missing key or an index out of range throw, which fails the test.
  const auto object = [&](const char* key) -> const json& {
    return objects.at(root.at(key).at("CF$UID").get<std::size_t>());
  };
  // Takes an object that is already resolved, follows its "$class" reference and gives the class
  // name stored there.
  const auto className = [&](const json& value) {
    return objects.at(value.at("$class").at("CF$UID").get<std::size_t>()).at("$classname");
  };

  EXPECT_EQ(objects.at(root.at("$class").at("CF$UID").get<std::size_t>()),
            json::parse(R"({"$classname": "VNTEdition", "$classes": ["VNTEdition", "NSObject"]})"));
  EXPECT_EQ(root.size(), 18u) << root.dump(1);  // the 17 keys and "$class"

  // Integers and flags sit inline in the record.
  EXPECT_EQ(root["edition_id"], 42);
  EXPECT_EQ(root["edition_application_id"], 77);
  // The archive stores the mapped orientation, not the 0 that was received. That is why decoding
  // needs no screen.
  EXPECT_EQ(root["edition_orientation"], 3);
  // JSON booleans never equal JSON numbers in this library, so a flag written as 1 would fail
  // here.
  EXPECT_EQ(root["edition_internal_force_update"], true);
  EXPECT_EQ(root["edition_external_public"], true);
  EXPECT_EQ(root["isBookshelfEdition"], false);

  // Objects are references.
  EXPECT_EQ(object("edition_title"), "Spring issue");
  EXPECT_EQ(object("edition_summary"), "Gardens and kitchens");
  EXPECT_EQ(object("edition_internal_version"), 3);
  EXPECT_EQ(object("edition_external_time_public"), 1700003600.5);
  EXPECT_EQ(className(object("pageURLs")), "NSArray");
  EXPECT_EQ(className(object("edition_cover_image")), "NSURL");
  // Takes two hops: the record refers to the NSURL object, whose NS.relative is itself a reference
  // to the string.
  EXPECT_EQ(
      objects.at(object("edition_cover_image").at("NS.relative").at("CF$UID").get<std::size_t>()),
      "https://cdn.example.org/covers/42.jpg");
  EXPECT_EQ(className(object("edition_initializer_dictionary")), "NSDictionary");

  // Absent objects are the $null reference, and their keys are still written.
  const json& sparseRoot = (*sparsePlist)["$objects"][1];
  // Index 0 is the "$null" entry checked above, so this reference is how an archive says that
  // there is no object.
  const json null = json::parse(R"({"CF$UID": 0})");
  for (const char* key : {"edition_title", "edition_summary", "edition_internal_version",
                          "edition_external_version", "edition_internal_time_public",
                          "edition_external_time_public", "pageURLs", "edition_cover_image"})
    EXPECT_EQ(sparseRoot.at(key), null) << key;
  EXPECT_EQ(sparseRoot["edition_internal_public"], false);
  // Same size as for the full record: an absent value changes what a key refers to, never whether
  // the key is written.
  EXPECT_EQ(sparseRoot.size(), 18u);
}

TEST_F(EditionRecordTest, ArchiveWithMissingKeysDecodesToDefaults) {
  // As an older writer might have left it: the class and a single key.
  Error error;
  // Built by hand since archiveEdition writes all the keys. The integer is inlined to sit directly
  // in the record, as the real writer places it.
  const auto bytes =
      keyed::archive(keyed::Value::object("VNTEdition", {"VNTEdition", "NSObject"},
                                          {{"edition_id", keyed::Value::integer(12).inlined()}}),
                     &error);
  ASSERT_TRUE(bytes) << error.description;
  const auto decoded = unarchiveEdition(*bytes, &error);
  ASSERT_TRUE(decoded) << error.description;
  // A default-constructed record with just the ID changed is the reference, so a key missing from
  // an archive must decode to the field's initial value.
  VNTEdition expected;
  expected.editionID = 12;
  expectSameRecord(*decoded, expected);
}

TEST_F(EditionRecordTest, ArchivedNumbersOfAnyKindDecodeToIntegersAndFlags) {
  // Another writer may store reals where integers belong; out-of-range and
  // NaN reals saturate the way the phone's integer conversion does.
  struct Case {
    keyed::Value stored;
    std::int64_t id;
    std::optional<bool> flag;  // none: not asserted
  };
  // Reals are cut toward zero, so 42.9 gives 42 and -3.5 gives -3. Values beyond 64 bits stop at
  // the nearest limit: 9.3e18 lies just above the largest value, about 9.22e18. A flag is true for
  // anything other than zero, and NaN gives the ID 0 with its flag left open.
  const std::vector<Case> cases = {
      {keyed::Value::real(42.9), 42, true},
      {keyed::Value::real(-3.5), -3, true},
      {keyed::Value::real(0.0), 0, false},
      {keyed::Value::real(1e300), INT64_MAX, true},
      {keyed::Value::real(-1e300), INT64_MIN, true},
      {keyed::Value::real(9.3e18), INT64_MAX, true},
      {keyed::Value::real(std::nan("")), 0, std::nullopt},
      {keyed::Value::boolean(true), 1, true},
      {keyed::Value::integer(2), 2, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Error error;
    // One value is stored in two ways, inlined for the ID and as a separate object for the flag,
    // so the decoder is tried with both placements.
    const auto bytes = keyed::archive(keyed::Value::object("VNTEdition", {"VNTEdition", "NSObject"},
                                                           {{"edition_id", c.stored.inlined()},
                                                            {"edition_internal_public", c.stored}}),
                                      &error);
    ASSERT_TRUE(bytes) << error.description;
    const auto decoded = unarchiveEdition(*bytes, &error);
    ASSERT_TRUE(decoded) << error.description;
    EXPECT_EQ(decoded->editionID, c.id) << "case " << i;
    if (c.flag) {
      EXPECT_EQ(decoded->isInternalPublic(), *c.flag) << "case " << i;
    }
  }
}

TEST_F(EditionRecordTest, ArchivesThatHoldNoEditionFailCleanly) {
  Error error;
  const auto good = archiveEdition(VNTEdition(fullEdition(), std::nullopt), &error);
  ASSERT_TRUE(good);
  // Carries a proper edition_id in the proper place, so only the class name can be the reason for
  // refusing it.
  const auto otherClass =
      keyed::archive(keyed::Value::object("VNTBookmark", {"VNTBookmark", "NSObject"},
                                          {{"edition_id", keyed::Value::integer(42).inlined()}}),
                     nullptr);
  // A well-formed archive whose root is a set, so there is no record to read keys from.
  const auto registry = keyed::archive(keyed::Value::set({keyed::Value::integer(42)}), nullptr);
  ASSERT_TRUE(otherClass && registry);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"text", "not an archive at all"},
      {"truncated", good->substr(0, good->size() / 2)},
      {"another class", *otherClass},
      {"a set of ids", *registry},
  };
  // Damaged bytes and intact archives of something else end alike: no edition, and the same domain
  // and code, so a caller needs a single check.
  for (const auto& [name, bytes] : cases) {
    Error failure;
    EXPECT_FALSE(unarchiveEdition(bytes, &failure)) << name;
    EXPECT_EQ(failure.domain, kCocoaErrorDomain) << name;
    EXPECT_EQ(failure.code, keyed::kCoderReadCorruptError) << name;
  }
}

}  // namespace
}  // namespace vantrel
