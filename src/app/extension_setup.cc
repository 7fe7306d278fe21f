/*
 * Finds where the browser extension's files lie, builds the pairing code, and renders and saves
 * the setup page. The pieces chain: folder probes the disk, Files::in derives three paths from its
 * result, html turns those paths into markup, and write hands the markup to LocalPage. The
 * functions share no state. The pairing code stays apart from that chain: html never receives the
 * key, so it cannot put it on the page.
 */
#include "app/extension_setup.h"

#include <sys/stat.h>

#include "app/local_page.h"

namespace nimbrel {

namespace {

// Any stat failure, such as a missing path, counts as no file. stat follows symbolic links, so a
// link to a regular file passes, while a directory of that name does not.
bool isFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder that holds `path`; "/" for a path just under the root.
std::string parentOf(const std::string& path) {
  // Works on the text alone, without touching the disk: "/opt/app/bundle" gives "/opt/app", and a
  // bare "bundle" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at position 0 needs its own case, since substr(0, 0) would turn "/bundle" into an
  // empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A browser's toolbar: the address, the extensions' puzzle piece, and the Nimbrel button with
// its "on" badge.
constexpr const char* kToolbarPicture = R"svg(<svg class="picture" role="img" width="440" height="64" viewBox="0 0 440 64"
 xmlns="http://www.w3.org/2000/svg">
<title>The browser's toolbar with the Nimbrel button showing "on"</title>
<rect x="0.5" y="0.5" width="439" height="63" rx="8" fill="#eef1f6" stroke="#b9c0cc"/>
<g fill="none" stroke="#5b6474" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">
<path d="M30 32H16m6-6l-6 6 6 6"/>
<path d="M40 32h14m-6-6l6 6-6 6"/>
<path d="M78 27a8 8 0 1 0 1 7"/>
<path d="M79 21v6h-6"/>
</g>
<rect x="96" y="16" width="232" height="32" rx="16" fill="#fff" stroke="#c7cdd8"/>
<text x="112" y="37" font-size="14" fill="#1d2330">https://app.example/</text>
<g transform="translate(344 20)" fill="none" stroke="#5b6474" stroke-width="2">
<path d="M3 9h5a3 3 0 1 1 6 0h5v5a3 3 0 1 1 0 6v5H3z"/>
</g>
<rect x="384" y="16" width="32" height="32" rx="6" fill="#2355c8"/>
<text x="396" y="33" font-size="15" font-weight="700" fill="#fff" text-anchor="middle">N</text>
<rect x="400" y="36" width="22" height="14" rx="4" fill="#15803d"/>
<text x="411" y="47" font-size="10" font-weight="700" fill="#fff" text-anchor="middle">on</text>
</svg>)svg";

// The bar Chromium shows while the extension acts in a tab.
constexpr const char* kDebuggingBarPicture = R"svg(<svg class="picture" role="img" width="440" height="44" viewBox="0 0 440 44"
 xmlns="http://www.w3.org/2000/svg">
<title>Chromium's bar: “Nimbrel” started debugging this browser</title>
<rect x="0.5" y="0.5" width="439" height="43" rx="6" fill="#fdf3d8" stroke="#e0c98a"/>
<circle cx="22" cy="22" r="9" fill="none" stroke="#6b5a21" stroke-width="2"/>
<text x="22" y="27" font-size="13" font-weight="700" fill="#6b5a21" text-anchor="middle">i</text>
<text x="42" y="27" font-size="14" fill="#1d2330">“Nimbrel” started debugging this browser</text>
<rect x="340" y="9" width="64" height="26" rx="5" fill="#fff" stroke="#b9c0cc"/>
<text x="372" y="27" font-size="13" fill="#1d2330" text-anchor="middle">Cancel</text>
<text x="422" y="28" font-size="16" fill="#5b6474" text-anchor="middle">&#215;</text>
</svg>)svg";

}  // namespace

// The key is appended unchanged and unchecked, so an empty one yields the bare prefix. The tests
// hold a code to the prefix followed by 20 to 200 letters, digits, "-" or "_".
std::string ExtensionSetup::pairingCode(std::string_view key) {
  return std::string(kPairingPrefix) + std::string(key);
}

// Only joins names; nothing checks that the paths exist. The initializers must keep the order of
// the fields in Files: all three are strings, so a swap would still compile.
ExtensionSetup::Files ExtensionSetup::Files::in(const std::string& folder) {
  return Files{folder + "/chromium", folder + "/firefox", folder + "/nimbrel.xpi"};
}

std::string ExtensionSetup::folder(const Bundle& bundle) {
  // The order sets the preference. For a root of "/b/build/bundle" the second candidate is
  // "/b/build/extension".
  for (const std::string& candidate :
       {bundle.resourcesPath() + "/extension", parentOf(bundle.root) + "/extension"}) {
    // Looks for the manifest rather than the folder, so an empty chromium folder in the bundle
    // does not hide a filled one beside it.
    if (isFile(candidate + "/chromium/manifest.json")) return candidate;
  }
  // Returned without a probe, so the caller gets a path even where no extension is installed.
  return kSystemFolder;
}

// The chain starts with the std::string from opening, so each + that follows has a string on its
// left. Fixed text and pictures go in raw and must already be valid HTML; a path must pass through
// escape first. opening leaves the body open, which is why the closing tags stand at the end here.
std::string ExtensionSetup::html(const Files& files) {
  using LocalPage::escape;
  const std::string chromium = "<code>" + escape(files.chromium) + "</code>";
  // The drawings are inline SVG: nothing loads from anywhere.
  std::string page =
      LocalPage::opening(kTitle, "44em",
      "h2 { margin-top: 1.8em; font-size: 1.2em; }\n"
      "code { font: 13px ui-monospace, monospace; background: #eef1f6; padding: .1em .3em; "
      "border-radius: .3em; overflow-wrap: anywhere; }\n"
      ".picture { display: block; max-width: 100%; height: auto; margin: 1em 0; "
      "font-family: system-ui, sans-serif; }\n") +

      "<h2 id=\"why\">Why the extension</h2>\n"
      "<p>The snippet and the bookmark run Nimbrel inside the page, and last until it reloads. "
      "The extension joins a tab from the browser itself:</p>\n"
      "<ul>\n"
      "<li>It joins pages whose security policy stops the snippet and the bookmark.</li>\n"
      "<li>It keeps a tab joined across reloads and navigation to other pages.</li>\n"
      "<li>One click on its toolbar button, or Alt+Shift+K, joins a tab or disconnects it."
      "</li>\n"
      "</ul>\n"

      "<h2 id=\"chromium\">Install it in Chromium</h2>\n"
      "<ol>\n"
      "<li>Open <code>chrome://extensions</code> in a new tab (type it in the address bar).</li>\n"
      "<li>Turn on <b>Developer mode</b> (top right).</li>\n"
      "<li>Click <b>Load unpacked</b> and choose the folder " + chromium + ".</li>\n"
      "<li>Pin the Nimbrel button: open the puzzle-piece menu in the toolbar and click the pin "
      "beside Nimbrel.</li>\n"
      "</ol>\n"
      "<p>While a tab is joined, Chromium shows the bar "
      "<b>“Nimbrel” started debugging this browser</b>. That is the browser's own sign that the "
      "extension can act in a tab; the bar's Cancel disconnects the tab.</p>\n" +
      kDebuggingBarPicture + "\n"
      "<p>To do without it: in <code>chrome://extensions</code>, click <b>Details</b> under "
      "Nimbrel and turn on <b>Allow User Scripts</b>. The tabs you join after that run the "
      "assistant's code as user scripts; the bar comes only once the assistant takes a "
      "screenshot of the tab.</p>\n"

      "<h2 id=\"firefox\">Install it in Firefox ESR</h2>\n"
      "<p>Open <code>about:addons</code>, click the gear, choose <b>Install Add-on From "
      "File…</b> and choose <code>" + escape(files.xpi) + "</code>.</p>\n"
      "<p>Firefox ESR installs an add-on that is not signed by Mozilla only once "
      "<code>xpinstall.signatures.required</code> is <code>false</code> in "
      "<code>about:config</code>.</p>\n"
      "<p>Or, for this session only: open <code>about:debugging</code>, click <b>This "
      "Firefox</b>, then <b>Load Temporary Add-on…</b> and choose <code>" +
      escape(files.firefox + "/manifest.json") + "</code>.</p>\n"

      "<h2 id=\"pair\">Pair it with Nimbrel</h2>\n"
      "<ol>\n"
      "<li>The pairing code is on your clipboard: Nimbrel copied it when it opened this page."
      "</li>\n"
      "<li>Click the Nimbrel button in the toolbar: the extension's pairing page opens (it is "
      "also the extension's options page).</li>\n"
      "<li>Paste the code there.</li>\n"
      "</ol>\n"
      "<p>After <b>Reset Page Key...</b> in the Nimbrel menu, pair again the same way: choose "
      "<b>Set Up the Browser Extension...</b> in the menu for a new code.</p>\n"

      "<h2 id=\"join\">Join a tab</h2>\n"
      "<ol>\n"
      "<li>In the tab, click the Nimbrel button (or press Alt+Shift+K).</li>\n"
      "<li>Allow access to the site when the browser asks.</li>\n"
      "</ol>\n"
      "<p>The button shows <b>on</b> while the tab is joined:</p>\n" +
      kToolbarPicture + "\n"
      "<p>Click the button again to disconnect the tab; the Nimbrel menu can disconnect it "
      "too.</p>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

// Here `folder` is where the page goes, not where the extension lies, and the parameter hides the
// static function of that name. The last argument is wording for errors, which then begin "cannot
// write the extension setup page".
Result<std::string> ExtensionSetup::write(const std::string& folder, const Files& files) {
  return LocalPage::write(folder, kFileName, html(files), "extension setup page");
}

}  // namespace nimbrel
