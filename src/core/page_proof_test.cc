#include "core/page_proof.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const std::string kKey(43, 'k');

// Known answers worked out apart from this code (Python's hmac and hashlib), so that the page's
// own SHA-256 and HMAC, written in JavaScript, can be checked against the same numbers.
TEST(PageProofTest, ProofsAndIntegrityMatchKnownAnswers) {
  EXPECT_EQ(PageProof::appProof(kKey, "Nc", "Na", "sha384-C"),
            "kbj4ZEIr3aCvfd_3mzeGBHZGjk71q2FzT96ldII65uo");
  EXPECT_EQ(PageProof::pageProof(kKey, "Na", "Nc"), "LyuB0LvSCcRPRRkD98EraSO2xEt4H8xPtdxqWMNg4fE");
  EXPECT_EQ(PageProof::roadProof(kKey, "Nc", "Na", "http://[::1]:47074"),
            "jTtfu-ENQooE38NFy3kAVkhS3XpEncLdpSBij3sKjhQ");
  EXPECT_EQ(sha384Integrity("abc"),
            "sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn");
  EXPECT_EQ(sha384Integrity(""),
            "sha384-OLBgp1GsljhM2TJ+sbHjaiH9txEUvgdDTAzHv2P24donTt6/529l+9Ua0vFImLlb");
}

TEST(PageProofTest, PageProofIsCheckedAgainstBothNoncesInOrderAndTheKey) {
  const std::string proof = PageProof::pageProof(kKey, "Na", "Nc");
  EXPECT_TRUE(PageProof::pageProofMatches(kKey, "Na", "Nc", proof));
  struct Case {
    std::string key, appNonce, pageNonce, given;
  } refused[] = {
      {kKey, "Nc", "Na", proof},                       // nonces swapped
      {kKey, "Na", "Nx", proof},                       // another page nonce
      {std::string(43, 'j'), "Na", "Nc", proof},       // another key
      {"", "Na", "Nc", PageProof::pageProof("", "Na", "Nc")},  // no key admits nothing
      {kKey, "Na", "Nc", proof.substr(0, 42)},         // cut short
      {kKey, "Na", "Nc", ""},
      // The app's proof for the same nonces is not a page's.
      {kKey, "Na", "Nc", PageProof::appProof(kKey, "Nc", "Na", "")},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(PageProof::pageProofMatches(c.key, c.appNonce, c.pageNonce, c.given))
        << c.appNonce << " " << c.pageNonce << " " << c.given;
  }
}

TEST(PageProofTest, AnIDBelongsOnlyToTheOriginItWasMadeForUnderTheSameKey) {
  const std::string id = PageProof::newPageID(kKey, "https://a.example");
  ASSERT_EQ(id.size(), 17u);
  EXPECT_EQ(id[8], '.');
  EXPECT_TRUE(PageProof::idBelongsTo(kKey, "https://a.example", id));
  EXPECT_TRUE(PageProof::idBelongsTo(kKey, "", PageProof::newPageID(kKey, "")));
  std::string tampered = id;
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string key, origin, id;
  } refused[] = {
      {kKey, "https://b.example", id},
      {kKey, "", id},
      {kKey, "https://a.example.", id},
      {std::string(43, 'j'), "https://a.example", id},  // after a key reset
      {kKey, "https://a.example", tampered},
      {kKey, "https://a.example", id.substr(0, 16)},
      {kKey, "https://a.example", id + "x"},
      {kKey, "https://a.example", "page-1"},
      {kKey, "https://a.example", ""},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(PageProof::idBelongsTo(c.key, c.origin, c.id)) << c.origin << " " << c.id;
  }
}

TEST(PageProofTest, NoncesAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string nonce = PageProof::nonce();
    EXPECT_TRUE(PageProof::wellFormedNonce(nonce)) << nonce;
    EXPECT_TRUE(seen.insert(nonce).second);
  }
  for (const char* bad : {"", "short", "aaaaaaaaaaaaaaaaaaaaa=", "aaaaaaaaaaaaaaaaaaaaa+",
                          "aaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(PageProof::wellFormedNonce(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel
