#include "browser/connector_snippet.h"

#include "browser/browser_listener.h"
#include "browser/connector_script.h"

namespace nimbrel {

// One line of JavaScript. A page without an origin of its own cannot join (Chromium would also
// take it for a public site and ask for the local network permission), and says so at once. When
// the loader does not load, it says why in the console: the page's policy refused the script
// (a violation event names our address first), the browser's local network permission is
// denied, or nothing answered. Pages that enforce Trusted Types refuse the plain address as a
// script source at once. The loader reads the key from the element and takes it off.
std::string ConnectorSnippet::text(std::string_view key) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(BrowserListener::defaultPort);
  std::string text = R"((()=>{const o=")" + origin + R"(",)";
  text +=
      R"(n=t=>console.error("Nimbrel: "+t),w=", so the page cannot join. Nimbrel can be used )"
      R"(in tabs of sites without this policy.";if(self.origin=="null"&&location.protocol!="file:")return )"
      R"(n("this page has no origin of its own (a sandboxed frame, about:blank or a data: address), )"
      R"(so it cannot join. Open the page at its own address and paste the snippet there.");let p=0;)"
      R"(document.addEventListener("securitypolicyviolation",e=>{if(e.blockedURI.startsWith(o))p=1});)"
      R"(const s=document.createElement("script");s.onerror=()=>{if(p)return n("this page's )"
      R"(Content-Security-Policy (script-src) does not allow loading the connector from "+o+w);)"
      R"(Promise.resolve(navigator.permissions&&navigator.permissions.query({name:)"
      R"("loopback-network"})).then(r=>r&&r.state=="denied",()=>0).then(d=>n(d?"the browser )"
      R"(does not allow this page to reach the Nimbrel app on this computer. Allow 'Access other )"
      R"(apps and services on this device' (loopback-network) in this site's settings, then )"
      R"(paste the snippet again.":"could not load the connector from "+o+". Start the Nimbrel )"
      R"(app (or check that it is running), then paste the snippet again."))};s.integrity=")";
  text += ConnectorScript::loaderIntegrity();
  text += R"(";s.crossOrigin="anonymous";s.referrerPolicy="no-referrer";s.dataset.nimbrelKey=")";
  text += key;
  text +=
      R"(";try{s.src=o+"/loader-1.js"}catch(e){return n("this page's Trusted Types policy does )"
      R"(not allow loading the connector"+w)}document.head.appendChild(s)})())";
  return text;
}

std::string ConnectorSnippet::bookmarklet(std::string_view key) {
  // Browsers decode a javascript: address once before running it: everything but letters,
  // digits and the marks below is written as %XX, so that a "%", "#" or space in the code
  // survives, and the address can go into a link's href without any further escaping.
  static constexpr std::string_view kKept = "-_.~!*'();:@=+$,/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "javascript:";
  for (unsigned char c : text(key)) {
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
