// The pairing page: takes the pairing code the user pastes and hands it to the background, which
// checks it against the app before keeping it. The code goes nowhere else.
'use strict';
const pairingApi = globalThis.browser || globalThis.chrome;
const field = document.getElementById('code');
const statusLine = document.getElementById('status');

function show(text, kind) {
  statusLine.textContent = text;
  statusLine.className = kind || '';
}

async function pair() {
  const code = field.value.trim();
  if (!code) return;
  show('Checking with the Nimbrel app…');
  const answer = await pairingApi.runtime.sendMessage({type: 'pair', code: code});
  if (answer && answer.paired) {
    field.value = '';
    show('Paired. Click the Nimbrel button in a tab\'s toolbar to join it.', 'done');
  } else {
    show('Not paired: ' + (answer && answer.error || 'no answer from the extension') + '.',
         'error');
  }
}

// A pasted code is taken at once; a typed one once Enter is pressed.
field.addEventListener('input', (event) => {
  if (event.inputType === 'insertFromPaste') pair();
});
field.addEventListener('keydown', (event) => {
  if (event.key === 'Enter') pair();
});
pairingApi.runtime.sendMessage({type: 'state'}).then((state) => {
  if (state && state.paired) show('This extension is paired with the Nimbrel app.', 'done');
});

// Firefox runs the code through user scripts, and takes screenshots only with access to all
// sites: the user allows each from a click here.
const asks = [
  {line: document.getElementById('allow'), button: document.getElementById('allow-button'),
   permission: {permissions: ['userScripts']}},
  {line: document.getElementById('screenshots'),
   button: document.getElementById('screenshots-button'), permission: {origins: ['<all_urls>']}},
];
function showAsks() {
  if (pairingApi.debugger) {
    // Chromium offers its user scripts only once the person turned them on for the extension.
    let userScripts = false;
    try {
      userScripts = !!pairingApi.userScripts;
    } catch (e) {}
    document.getElementById('user-scripts').hidden = userScripts;
    return;
  }
  for (const ask of asks) {
    pairingApi.permissions.contains(ask.permission).then((allowed) => { ask.line.hidden = allowed; });
  }
}
for (const ask of asks) {
  ask.button.addEventListener('click', () => {
    pairingApi.permissions.request(ask.permission).then(showAsks, (error) => {
      show('Not allowed: ' + error.message + '.', 'error');
    });
  });
}
showAsks();
