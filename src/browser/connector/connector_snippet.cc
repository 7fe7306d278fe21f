#include "browser/connector/connector_snippet.h"

#include "browser/base/limits.h"
#include "browser/connector/connector_script.h"

namespace nimbrel {

namespace {

// One line of JavaScript. A page without an origin of its own cannot join (Chromium would also
// take it for a public site and ask for the local network permission), and says so at once. When
// the loader does not load, it says why in the console: the page's policy refused the script
// (a violation event names our address first), the browser's local network permission is
// denied, or nothing answered. Pages that enforce Trusted Types refuse the plain address as a
// script source at once. The loader reads the key from the element and takes it off.
//
// Before the loader is added: the tab notes how it joins (the connector words its advice after
// a key reset for it); a key whose first characters the connector kept when the app told this
// tab that the key was reset is not sent anywhere, and the line says what to do instead; and the
// mark of a loader still waiting in this page (one of a stale snippet, whose app never proves
// itself) is cleared, so that it does not hold back this one. A bookmark's code runs without a
// console in sight: every line it says also shows in the page's corner for 20 s (a click closes
// it), and its advice is to click the bookmark again. The loader says what it finds (a program
// on the port that does not prove this key, for one) through an event on its element, which
// this code words as its own lines; the element also tells the loader how the page joins, for
// its advice.
std::string code(std::string_view key, bool bookmark) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(kDefaultPort);
  const std::string again = bookmark ? "click the bookmark again" : "paste the snippet again";
  std::string text = R"((()=>{const o=")" + origin + R"(",)";
  if (bookmark) {
    text +=
        R"(n=t=>{console.error("Nimbrel: "+t);const d=document.createElement("nimbrel-notice");)"
        R"(d.style.cssText="all:initial;position:fixed;right:12px;bottom:12px;z-index:2147483647;)"
        R"(max-width:380px;padding:8px 12px;border-radius:8px;background:#1e293b;color:#f8fafc;)"
        R"(font:13px/1.4 system-ui,sans-serif;cursor:pointer";d.textContent="Nimbrel: "+t;)"
        R"(d.onclick=()=>d.remove();document.documentElement.appendChild(d);)"
        R"(setTimeout(()=>d.remove(),20000)},)";
  } else {
    text += R"(n=t=>console.error("Nimbrel: "+t),)";
  }
  text +=
      R"(w=", so the page cannot join. Nimbrel can be used )"
      R"(in tabs of sites without this policy.";if(self.origin=="null"&&location.protocol!="file:")return )"
      R"(n("this page has no origin of its own (a sandboxed frame, about:blank or a data: address), )"
      R"(so it cannot join. Open the page at its own address and )" +
      std::string(bookmark ? "click the bookmark" : "paste the snippet") + R"( there.");let p=0,r;)"
      R"(try{sessionStorage.__nimbrel_via=")" + std::string(bookmark ? "bookmark" : "snippet") +
      R"(";r=sessionStorage.__nimbrel_reset_key}catch(e){})"
      R"(document.addEventListener("securitypolicyviolation",e=>{if(e.blockedURI.startsWith(o))p=1});)"
      R"(const s=document.createElement("script");s.onerror=()=>{if(p)return n("this page's )"
      R"(Content-Security-Policy (script-src) does not allow loading the connector from "+o+w);)"
      R"(Promise.resolve(navigator.permissions&&navigator.permissions.query({name:)"
      R"("loopback-network"})).then(r=>r&&r.state=="denied",()=>0).then(d=>n(d?"the browser )"
      R"(does not allow this page to reach the Nimbrel app on this computer. Allow 'Access other )"
      R"(apps and services on this device' (loopback-network) in this site's settings, then )" +
      again + R"(.":)" +
      std::string(bookmark
                      ? R"("could not reach the Nimbrel app at "+o+". Start Nimbrel, then )"
                        R"(click the bookmark again.")"
                      : R"("could not load the connector from "+o+". Start the Nimbrel )"
                        R"(app (or check that it is running), then paste the snippet again.")") +
      R"())};s.integrity=")";
  text += ConnectorScript::loaderIntegrity();
  text += R"(";s.crossOrigin="anonymous";s.referrerPolicy="no-referrer";s.dataset.nimbrelKey=")";
  text += key;
  text += R"(";if(r&&s.dataset.nimbrelKey.startsWith(r))return n()";
  text += bookmark ? R"("this bookmark holds the old page key, which was reset in Nimbrel. Drag )"
                     R"(the new bookmark from the Nimbrel menu (delete the old one), then click )"
                     R"(it here.")"
                   : R"("this snippet holds the old page key, which was reset in Nimbrel. Copy )"
                     R"(a new snippet from the Nimbrel menu and paste it here.")";
  text += R"();s.dataset.nimbrelVia=")" + std::string(bookmark ? "bookmark" : "snippet") +
          R"(";s.addEventListener("nimbrel-say",e=>{e.preventDefault();n(String(e.detail))});)"
          R"(if(self.__nimbrel&&self.__nimbrel.loading)self.__nimbrel=void 0;)"
          R"(try{s.src=o+")" + std::string(ConnectorScript::kLoaderPath) +
          R"("}catch(e){return n("this page's Trusted Types policy does )"
          R"(not allow loading the connector"+w)}document.head.appendChild(s)})())";
  return text;
}

}  // namespace

std::string ConnectorSnippet::text(std::string_view key) { return code(key, false); }

std::string ConnectorSnippet::bookmarkText(std::string_view key) { return code(key, true); }

std::string ConnectorSnippet::bookmarklet(std::string_view key) {
  // Browsers decode a javascript: address once before running it: everything but letters,
  // digits and the marks below is written as %XX, so that a "%", "#" or space in the code
  // survives, and the address can go into a link's href without any further escaping.
  static constexpr std::string_view kKept = "-_.~!*'();:@=+$,/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "javascript:";
  for (unsigned char c : bookmarkText(key)) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain || (c < 0x80 && kKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nimbrel
