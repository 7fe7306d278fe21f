// Values whose JSON text is easy to get wrong, each the body of an eval that leaves the value in
// `v`: the tests hold the text a joined page's value reaches the assistant as against the page's
// own JSON.stringify of it, whichever way the page joined.
const nest = (n, open, close) => `let v = 0.1 + 0.2; for (let i = 0; i < ${n}; i++) v = ${open}v${close};`;
export const VALUE_CASES = [
  ['2,000 Math.random() at scales 1e-20 to 1e20',
   'const v = Array.from({length: 2000}, (_, i) => Math.random() * 10 ** (-20 + i % 41));'],
  ['edge doubles',
   'const v = [5e-324, 1.7976931348623157e308, 2 ** 53 + 2, 1e21, 0.1 + 0.2, -0, 200 / 7, ' +
   '-1e-7, 123456789012345678901, 0.15838287025480557, 90.28571428571429];'],
  ['member order with numeric-like keys',
   'const v = {b: 1, 2: 2, a: 3, 1: 4, "-1": 5, "01": 6, 4294967295: 7, 4294967294: 8, "": 9};'],
  ['nesting 40', nest(40, '[', ']')],
  ['nesting 200', nest(200, '{"a": ', '}')],
  ['nesting 1,000', nest(1000, '[', ']')],
  ['lone surrogates',
   'const v = ["a😀".slice(0, 2), "\\udc00", "x\\ud800y", "😀", {"\\ud800": "\\udfff"}];'],
  ['control characters, U+2028, U+2029, NUL',
   'const v = Array.from({length: 32}, (_, i) => String.fromCharCode(i)).join("") + ' +
   '"\\u2028\\u2029\\u007f\\0\\"\\\\/";'],
  ['a 4 MB string of mixed scripts and emoji',
   'const block = "Hello 中文 Язык 😀 عربى \\"q\\" \\\\ \\n\\t"; ' +
   'const v = block.repeat(Math.ceil(4e6 / new TextEncoder().encode(block).length));'],
  ['a long string of control characters, quotes, U+2028 and emoji',
   'const v = (Array.from({length: 32}, (_, i) => String.fromCharCode(i)).join("") + ' +
   '"\\u2028\\u2029\\u007f\\"\\\\/é😀").repeat(3000);'],
  ['a long string ending in a lone surrogate', 'const v = "y".repeat(70000) + "\\ud800";'],
  ['50,000 small objects',
   'const v = Array.from({length: 50000}, (_, i) => ' +
   '({id: i, name: "item " + i, ok: i % 2 === 0, score: i / 7}));'],
];
