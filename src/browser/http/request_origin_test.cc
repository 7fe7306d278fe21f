/*
 * Tests the origin rules from the single comparison up to the full round trip. Tables first fix
 * what originMatchesURL() and isExtensionOrigin() accept, then what listedAddress() gives for each
 * pairing of source and address. The last test feeds those results into speaksForListed(), which
 * shows that the two functions agree on the listed text. The sources defined midway stand for a
 * program, a navigation, a page with an origin and an extension.
 */
#include "browser/http/request_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
    EXPECT_EQ(originMatchesURL(row.origin, row.url), row.matches) << row.origin << " / " << row.url;
  }
}

// Only what a browser writes as an extension's own origin: the scheme in lower case, a host,
// nothing after it.
TEST(RequestOriginTest, AnExtensionOriginIsTheSchemeAndAHostAlone) {
  // Any character other than a letter, digit or '-' after the scheme spoils the match, which is
  // how the rows with a port, dot, '@' or path are refused. The host's length and form are not
  // examined, so "X" is enough.
  const struct {
    const char* origin;
    bool extension;
  } rows[] = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
      {"moz-extension://0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10", true},
      {"moz-extension://X", true},
      {"chrome-extension://", false},
      {"moz-extension://", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/popup.html", false},
      {"chrome-extension://abc:8080", false},
      {"chrome-extension://abc.example", false},
      {"chrome-extension://user@abc", false},
      {"chrome-extensions://abc", false},
      {"chrome-extension:abc", false},
      {"Chrome-Extension://abc", false},
      {"MOZ-EXTENSION://abc", false},
      {"safari-web-extension://abc", false},
      {"https://chrome-extension.example", false},
      {"null", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isExtensionOrigin(row.origin), row.extension) << row.origin;
  }
}

const RequestSource kProgram{std::nullopt, false};
const RequestSource kNavigation{std::nullopt, true};  // an <iframe> or <object> of some page
// A browser's request that names its origin. The flag makes no difference once an origin is
// present, so the tables also hold sources with it unset.
RequestSource from(std::string origin) { return RequestSource{std::move(origin), true}; }
// Without fetch metadata, so this source is recognised by its origin alone.
const RequestSource kExtension{"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false};

// Each source beside the addresses it may and may not register, and what the list then shows.
TEST(RequestOriginTest, ListsAPageOnlyUnderAnAddressItsBrowserVouchedFor) {
  const std::string a = "https://a.example";
  // 8 + 1024 + 8 = 1040 bytes, over the limit of 1024. The address tried with it does begin with
  // this origin, so the length alone causes the refusal.
  const std::string longOrigin = "https://" + std::string(kMaxOriginBytes, 'x') + ".example";
  const std::string chromium = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const std::string firefox = "moz-extension://0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10";
  // Well formed as an extension's origin but 19 + 1024 = 1043 bytes long, so it shows that the
  // length is checked before the extension rule.
  const std::string longExtension = "chrome-extension://" + std::string(kMaxOriginBytes, 'a');
  // An unset listed means the registration is refused. That differs from an empty string, which a
  // program or an extension gets back when it names an empty address.
  const struct {
    RequestSource source;
    std::string url;
    std::optional<std::string> listed;
  } rows[] = {
      {kProgram, "https://bank.example/", "https://bank.example/"},
      {kProgram, "", ""},
      {kNavigation, "https://bank.example/", std::nullopt},
      {kNavigation, "file:///home/me/passwords.html", std::nullopt},
      {RequestSource{std::nullopt, true}, "about:blank", std::nullopt},
      {from(a), a + "/inbox", a + "/inbox"},
      {RequestSource{a, false}, a + "/", a + "/"},  // Chromium's WebSocket: no Sec-Fetch-*
      {from(a), "https://bank.example/", std::nullopt},
      {from(a), "blob:" + a + "/2f6c1d1e-8a4b", "blob:" + a + "/2f6c1d1e-8a4b"},
      {from(a), "blob:https://bank.example/2f6c1d1e-8a4b", std::nullopt},
      {from(a), "blob:" + a, std::nullopt},
      {from(a), "about:blank", "about:blank (" + a + ")"},
      {from(a), "about:blank#top", "about:blank (" + a + ")"},
      {from(a), "about:srcdoc", "about:srcdoc (" + a + ")"},
      {from(a), "about:blankety", std::nullopt},
      {from(a), "about:config", std::nullopt},
      {from(a), "data:text/html,hi", std::nullopt},
      {from("null"), "file:///home/me/notes.html",
       "opaque origin, claims file:///home/me/notes.html"},
      {from("null"), "https://bank.example/", std::nullopt},
      {from("null"), "about:blank", std::nullopt},
      {from("null"), "about:srcdoc", std::nullopt},
      {from("null"), "blob:null/2f6c1d1e-8a4b", std::nullopt},
      {from("null"), "data:text/html,hi", std::nullopt},
      {from(""), "/", std::nullopt},
      {from(""), "about:blank", std::nullopt},
      {from(longOrigin), longOrigin + "/", std::nullopt},
      {from(longOrigin), "about:blank", std::nullopt},
      // An extension holds the key: the tab it joined is listed at the address it names.
      {from(chromium), "https://strict.example/app", "https://strict.example/app"},
      {RequestSource{chromium, false}, "https://strict.example/app",
       "https://strict.example/app"},
      {from(firefox), "about:blank", "about:blank"},
      {from(firefox), "file:///home/me/notes.html", "file:///home/me/notes.html"},
      {from(chromium), "", ""},
      {from(longExtension), "https://strict.example/app", std::nullopt},
      // Near misses are web origins like any other: only their own addresses.
      {from("chrome-extension://"), "https://strict.example/app", std::nullopt},
      {from(chromium + "/popup.html"), "https://strict.example/app", std::nullopt},
      {from("chrome-extensions://abc"), "https://strict.example/app", std::nullopt},
      {from("CHROME-EXTENSION://abc"), "https://strict.example/app", std::nullopt},
      {from("MOZ-EXTENSION://abc"), "about:blank", "about:blank (MOZ-EXTENSION://abc)"},
  };
  for (const auto& row : rows) {
    // Spells out the source in the failure message, since many rows share one address and differ
    // only in origin or flag.
    const std::string name = row.source.origin.value_or("(no origin)") +
                             (row.source.fetchMetadata ? " +sec-fetch " : " ") + row.url;
    EXPECT_EQ(listedAddress(row.source, row.url), row.listed) << name;
  }
}

// A page listed for one source is spoken for by that source alone (and by programs, which hold
// the key): no other origin, and no browser that named none.
TEST(RequestOriginTest, OnlyTheSourceThatListedAPageSpeaksForIt) {
  // The first four differ in scheme, host or port, one step from the first. The last repeats the
  // first one's origin without the flag, so those two must be able to speak for each other's
  // pages.
  const std::vector<RequestSource> sources = {
      from("https://a.example"), from("https://a.example:8443"), from("http://a.example"),
      from("https://b.example"), from("null"), RequestSource{"https://a.example", false}};
  const std::vector<std::string> urls = {
      "https://a.example/p",      "https://a.example:8443/p",    "http://a.example/p",
      "https://b.example/p",      "blob:https://a.example/u",    "blob:https://b.example/u",
      "about:blank",              "about:srcdoc",                "file:///home/me/notes.html"};
  for (const RequestSource& registrar : sources) {
    for (const std::string& url : urls) {
      const std::optional<std::string> listed = listedAddress(registrar, url);
      // Refused pairs have no listed text to speak for; the table above covers them.
      if (!listed) continue;
      EXPECT_TRUE(speaksForListed(kProgram, *listed)) << *listed;
      EXPECT_TRUE(speaksForListed(kExtension, *listed)) << *listed;
      EXPECT_FALSE(speaksForListed(kNavigation, *listed)) << *listed;
      for (const RequestSource& speaker : sources) {
        EXPECT_EQ(speaksForListed(speaker, *listed), speaker.origin == registrar.origin)
            << *speaker.origin << " for " << *listed;
      }
    }
  }
  // A page a program listed under a browser's address belongs to that origin too.
  EXPECT_TRUE(speaksForListed(from("https://a.example"), "https://a.example/"));
  // A program lists a file: address as it is, without the opaque prefix, and "null" speaks only
  // for text that begins with that prefix.
  EXPECT_FALSE(speaksForListed(from("null"), "file:///home/me/notes.html"));
  // An extension speaks for what it listed and for any other page, as a program does; what only
  // looks like an extension's origin does not.
  EXPECT_TRUE(speaksForListed(kExtension, "https://strict.example/app"));
  // The extension rule comes before any look at the listed text, so even an opaque listing is open
  // to it.
  EXPECT_TRUE(speaksForListed(from("moz-extension://0b7e5a2c"), "opaque origin, claims file:///x"));
  // With no host this is not an extension's origin; it goes on to the web rules, where the listed
  // address does not begin with it.
  EXPECT_FALSE(speaksForListed(from("chrome-extension://"), "https://strict.example/app"));
  EXPECT_FALSE(speaksForListed(from("chrome-extensions://abc"), "https://strict.example/app"));
  EXPECT_FALSE(speaksForListed(from("CHROME-EXTENSION://abc"), "https://strict.example/app"));
  EXPECT_FALSE(speaksForListed(from("chrome-extension://abc/x"), "https://strict.example/app"));
}

}  // namespace
}  // namespace nimbrel
