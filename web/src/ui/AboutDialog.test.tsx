import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import Header from "../Header";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const about = {
  name: "Quillon",
  version: "0.0.1",
  license: "MIT License\n\nCopyright (c) 2027 The Quillon developers",
  notices: "Qt 6 (Core, Gui, Widgets)\nFiles: libQt6Core.so.6\n=====\nreact 19.3.1\nLicense: MIT\n",
};

function stubFetch(answer: () => Promise<Response>) {
  const fetch = vi.fn((_url: string, _init?: RequestInit) => answer());
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

test("About opens a dialog with the program's version, its licence and the notices from the web host", async () => {
  const fetch = stubFetch(async () => new Response(JSON.stringify(about), { status: 200 }));
  render(<Header />);
  fireEvent.click(screen.getByRole("button", { name: "About" }));

  const dialog = await screen.findByRole("dialog", { name: "About Quillon" });
  await within(dialog).findByText("Version 0.0.1 (page v1.0.8)");
  expect(fetch).toHaveBeenCalledTimes(1);
  expect(fetch.mock.calls[0][0]).toBe("/about.json");
  // Whole texts, line breaks kept.
  expect(within(dialog).getByLabelText("Licence").textContent).toBe(about.license);
  expect(within(dialog).getByLabelText("Third-party notices").textContent).toBe(about.notices);

  fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
});

test.each([
  ["a refused request", async () => new Response("404 page not found\n", { status: 404 }), "(HTTP 404)"],
  ["no web host", async () => Promise.reject(new TypeError("Failed to fetch")), "(Failed to fetch)"],
  ["another record", async () => new Response(JSON.stringify({ version: 1 }), { status: 200 }), "(the answer is not an About record)"],
])("the dialog says so when the notices cannot be loaded: %s", async (_what, answer, reason) => {
  stubFetch(answer);
  render(<Header />);
  fireEvent.click(screen.getByRole("button", { name: "About" }));
  const dialog = await screen.findByRole("dialog", { name: "About Quillon" });
  const alert = await within(dialog).findByRole("alert");
  expect(alert.textContent).toBe(`The licence notices could not be loaded ${reason}.`);
  expect(within(dialog).queryByLabelText("Third-party notices")).toBeNull();
});
