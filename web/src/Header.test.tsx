import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";
import App from "./App";

afterEach(cleanup);

test("the header shows the second logo, the title and the version", () => {
  render(<App />);

  const logo = screen.getByRole("img", { name: "Morvane Logo" });
  expect(logo.getAttribute("src")).toBe("/tarvo_logo-02.svg");
  expect(logo.getAttribute("height")).toBe("36");
  expect(logo.style.height).toBe("36px");

  expect(screen.getByRole("heading", { name: "Quillon" })).toBeTruthy();

  const version = screen.getByText("v1.0.8");
  // Small grey type: MUI's caption size and a grey from the palette.
  const style = getComputedStyle(version);
  expect(style.fontSize).toBe("0.75rem");
  expect(style.color).toBe("rgb(117, 117, 117)");

  // Logo, title and version, in that order.
  const order = [logo, screen.getByText("Quillon"), version];
  for (let i = 1; i < order.length; i++) {
    expect(order[i - 1].compareDocumentPosition(order[i]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  }
});
