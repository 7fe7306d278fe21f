/*
 * Runs a table of origin and address pairs through originMatchesURL and compares each answer with
 * the expected one. The refused rows cover its separate conditions: the prefix, the character
 * after it, the length and the empty origin.
 */
#include "browser/request_origin.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(RequestOriginTest, AnAddressMatchesOnlyTheOriginThatBeginsIt) {
  const struct {
    const char* origin;
    const char* url;
    bool matches;
  } rows[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/p?q#f", true},
      {"https://example.com", "https://example.com/", true},
      {"http://[::1]:3000", "http://[::1]:3000/", true},
      {"null", "file:///home/me/page.html", true},
      {"null", "FILE:///home/me/page.html", true},
      // What a browser would show as another host, or never writes in location.href.
      {"http://evil-local.test:8001", "http://bank.example\\@evil-local.test:8001/login", false},
      {"http://evil-local.test:8001", "http://bank.example@evil-local.test:8001/", false},
      {"http://evil-local.test:8001", "http://user:pw@evil-local.test:8001/", false},
      {"http://evil-local.test", "http://evil-local.test.bank.example/", false},
      {"http://evil-local.test", "http://evil-local.test:8001/", false},
      {"http://evil-local.test", "http://evil-local.test", false},
      {"https://example.com", "https://example.com:443/", false},
      {"https://example.com", "https://Example.com/", false},
      {"https://evil.example", "https://example.com/", false},
      {"http://example.com", "https://example.com/", false},
      {"null", "data:text/html,hi", false},
      {"null", "http://example.com/", false},
      {"null", "", false},
      {"", "/", false},
      {"", "", false},
  };
  for (const auto& row : rows) {
    // EXPECT_EQ carries on after a mismatch, so one run reports every failing pair.
    EXPECT_EQ(originMatchesURL(row.origin, row.url), row.matches) << row.origin << " / " << row.url;
  }
}

}  // namespace
}  // namespace nimbrel
