// The page key of the admission rules, replaced while other threads check requests against it.
#include "browser/join/admission.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/page_key.h"

namespace nimbrel {
namespace {

// Readers on several threads see each key whole and in the order it was set, and a check made
// after replaceKey() returns sees the new key only.
TEST(AdmissionTest, AReplacedKeyIsSeenWholeInOrderAndAtOnce) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(randomBase64URL(PageKey::kRandomBytes));
  Admission admission(keys[0]);
  EXPECT_EQ(admission.key(), keys[0]);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      size_t last = 0;  // index of the newest key this reader has seen
      while (!done) {
        const std::string key = admission.key();
        size_t at = last;
        while (at < keys.size() && keys[at] != key) ++at;
        // Not found from `last` on: a torn key, or an older one after a newer.
        if (at == keys.size()) {
          ++faults;
          continue;
        }
        last = at;
        admission.hasKey(key);  // races the writer; must only never crash or tear
      }
    });
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    admission.replaceKey(keys[i]);
    if (!admission.hasKey(keys[i]) || admission.hasKey(keys[i - 1])) ++faults;
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(admission.key(), keys.back());

  admission.replaceKey("");
  EXPECT_FALSE(admission.hasKey("")) << "an empty key admits nobody";
  EXPECT_FALSE(admission.hasKey(keys.back()));
}

}  // namespace
}  // namespace nimbrel
