import { createHash } from "node:crypto";
import path from "node:path";
import react from "@vitejs/plugin-react";
import * as esbuild from "esbuild";
import license from "rollup-plugin-license";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { licenceAccepted } from "./tools/licences";

// The program serves this build as it is laid out here: index.html and the logos at the top,
// the bundle under static/js and the style sheet under static/css.
export default defineConfig({
  plugins: [react(), deferredScript(), styleSheetMap(), ...licenceNotices(), assetManifest()],
  build: {
    outDir: "build",
    assetsDir: "static",
    sourcemap: true,
    // One bundle and one style sheet, as the page is loaded by one script tag.
    cssCodeSplit: false,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: "static/js/main.[hash:8].js",
        chunkFileNames: "static/js/[name].[hash:8].chunk.js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "static/css/main.[hash:8][extname]"
            : "static/media/[name].[hash:8][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
  },
});

// Vite writes a module script; older tooling and our checks expect the classic defer mark on it.
function deferredScript(): Plugin {
  return {
    name: "quillon-deferred-script",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace(/<script type="module"/g, '<script defer="defer" type="module"'),
    },
  };
}

// Vite writes no source map for the style sheet. This minifies the page's CSS files again, in
// the order the bundle imported them, with esbuild and a map, and names the sheet by its hash.
function styleSheetMap(): Plugin {
  const sheets: string[] = [];
  let root = process.cwd();
  return {
    name: "quillon-style-sheet-map",
    apply: "build",
    enforce: "pre",
    configResolved(config) {
      root = config.root;
    },
    transform(_code, id) {
      if (id.endsWith(".css") && !id.includes("\0") && !sheets.includes(id)) sheets.push(id);
      return null;
    },
    generateBundle: {
      order: "post",
      async handler(_options, bundle) {
        const css = Object.values(bundle).find((a) => a.type === "asset" && a.fileName.endsWith(".css"));
        if (!css || css.type !== "asset" || sheets.length === 0) return;
        const entry = sheets.map((s) => `@import ${JSON.stringify(s)};`).join("\n");
        const result = await esbuild.build({
          stdin: { contents: entry, loader: "css", resolveDir: root, sourcefile: "styles.css" },
          bundle: true,
          minify: true,
          write: false,
          sourcemap: "external",
          outfile: path.join(root, "out.css"),
          logLevel: "silent",
        });
        const code = result.outputFiles.find((f) => f.path.endsWith(".css"))!.text;
        const map = JSON.parse(result.outputFiles.find((f) => f.path.endsWith(".map"))!.text);
        map.sources = map.sources.map((s: string) => s.replace(/^(\.\.\/)+/, ""));
        const hash = createHash("sha256").update(code).digest("base64url").slice(0, 8);
        const fileName = `static/css/main.${hash}.css`;
        const oldName = css.fileName;
        delete bundle[oldName];
        map.file = path.posix.basename(fileName);
        this.emitFile({
          type: "asset",
          fileName,
          source: `${code.trimEnd()}\n/*# sourceMappingURL=${path.posix.basename(fileName)}.map */\n`,
        });
        this.emitFile({ type: "asset", fileName: `${fileName}.map`, source: JSON.stringify(map) });
        for (const item of Object.values(bundle)) {
          if (item.type === "asset" && item.fileName.endsWith(".html")) {
            item.source = String(item.source).split(`/${oldName}`).join(`/${fileName}`);
          }
        }
      },
    },
  };
}

// Every bundle carries the licences of the packages bundled into it, in <bundle>.LICENSE.txt;
// rollup-plugin-license collects them and refuses a licence outside the accepted list.
function licenceNotices(): Plugin[] {
  let packages: license.Dependency[] = [];
  return [
    license({
      thirdParty: {
        allow: {
          test: (dep) => licenceAccepted(dep.license),
          failOnUnlicensed: true,
          failOnViolation: true,
        },
        output: (deps) => {
          packages = deps;
        },
      },
    }) as Plugin,
    {
      name: "quillon-licence-notices",
      apply: "build",
      generateBundle: {
        order: "post",
        handler(_options, bundle) {
          const sorted = [...packages].sort((a, b) => (a.name ?? "").localeCompare(b.name ?? ""));
          const source = sorted
            .map((p) => {
              const text = p.licenseText?.trim();
              return `${p.name} ${p.version ?? ""}\nLicense: ${p.license}\n${text ? `\n${text}\n` : ""}`;
            })
            .join("\n-----\n\n");
          for (const chunk of Object.values(bundle)) {
            if (chunk.type !== "chunk" || !chunk.isEntry) continue;
            this.emitFile({ type: "asset", fileName: `${chunk.fileName}.LICENSE.txt`, source });
          }
        },
      },
    },
  ];
}

// asset-manifest.json: each bundle file by its logical name, and the files the page loads first.
function assetManifest(): Plugin {
  return {
    name: "quillon-asset-manifest",
    apply: "build",
    enforce: "post",
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
        const files: Record<string, string> = {};
        const entrypoints: string[] = [];
        const logical = (fileName: string) => {
          const base = path.posix.basename(fileName);
          return base.replace(/^([^.]+)\.[A-Za-z0-9_-]{8}\./, "$1.");
        };
        for (const item of Object.values(bundle)) {
          if (!item.fileName.startsWith("static/")) continue;
          files[logical(item.fileName)] = `/${item.fileName}`;
        }
        files["index.html"] = "/index.html";
        for (const item of Object.values(bundle)) {
          if (item.fileName.startsWith("static/css/") && item.fileName.endsWith(".css")) entrypoints.push(item.fileName);
        }
        for (const item of Object.values(bundle)) {
          if (item.type === "chunk" && item.isEntry) entrypoints.push(item.fileName);
        }
        const manifest = { files, entrypoints };
        this.emitFile({ type: "asset", fileName: "asset-manifest.json", source: JSON.stringify(manifest, null, 2) + "\n" });
      },
    },
  };
}
