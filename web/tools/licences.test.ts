import { expect, test } from "vitest";
import { licenceAccepted } from "./licences";

test.each([
  ["MIT", true],
  ["ISC", true],
  ["BSD-3-Clause", true],
  ["(MIT OR Apache-2.0)", true],
  ["MIT OR GPL-3.0-only", true],
  ["MIT AND BSD-2-Clause", true],
  ["(MIT AND Zlib)", false],
  ["MIT AND GPL-3.0-only", false],
  ["(GPL-2.0-only OR LGPL-3.0-only)", false],
  ["GPL-3.0-only", false],
  ["(MIT OR GPL-3.0) AND AGPL-3.0", false],
  ["(MIT OR GPL-3.0) AND ISC", true],
  ["mit", false],
  ["MITX", false],
  ["", false],
  [null, false],
  [undefined, false],
])("licence %s accepted: %s", (expression, accepted) => {
  expect(licenceAccepted(expression)).toBe(accepted);
});
