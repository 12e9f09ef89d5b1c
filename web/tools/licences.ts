// The licences the page may bundle; a package under any other licence, or under none, fails the
// page's build (rollup-plugin-license, in vite.config.ts).
export const acceptedLicences = ["MIT", "ISC", "BSD-2-Clause", "BSD-3-Clause", "0BSD", "Apache-2.0"];

// A package's SPDX expression is accepted when one alternative of an OR, or every part of an AND,
// is itself accepted: "(MIT OR GPL-3.0)" passes, "MIT AND GPL-3.0" does not.
export function licenceAccepted(expression: string | null | undefined): boolean {
  if (!expression) return false;
  let bare = expression.trim();
  while (/^\(.*\)$/.test(bare) && balanced(bare.slice(1, -1))) bare = bare.slice(1, -1).trim();
  const or = splitTop(bare, "OR");
  if (or.length > 1) return or.some(licenceAccepted);
  const and = splitTop(bare, "AND");
  if (and.length > 1) return and.every(licenceAccepted);
  return acceptedLicences.includes(bare);
}

function balanced(text: string): boolean {
  let depth = 0;
  for (const c of text) {
    if (c === "(") depth++;
    if (c === ")" && --depth < 0) return false;
  }
  return depth === 0;
}

// The operands of `op` outside any parentheses.
function splitTop(text: string, op: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  const words = text.split(/(\s+|\(|\))/);
  let at = 0;
  for (const w of words) {
    if (w === "(") depth++;
    else if (w === ")") depth--;
    else if (depth === 0 && w === op) {
      parts.push(text.slice(start, at).trim());
      start = at + w.length;
    }
    at += w.length;
  }
  parts.push(text.slice(start).trim());
  return parts;
}
