// Runs the control-centre service script in the Workers runtime on 127.0.0.1, with the bindings
// of a deployment's metadata (its "bindings" array), until standard input closes. Calls to the
// Cloudflare API go to the stand-in given; nothing else leaves the runtime.
//
//   node run-service.mjs SCRIPT METADATA_JSON API_STANDIN_BASE
// Prints the service's base address once it listens.
import { readFileSync } from "node:fs";
import { Miniflare } from "miniflare";

const [scriptPath, metadataPath, apiStandIn] = process.argv.slice(2);
const metadata = JSON.parse(readFileSync(metadataPath, "utf8"));
const bindings = {};
const kvNamespaces = {};
for (const binding of metadata.bindings) {
  if (binding.type === "kv_namespace") kvNamespaces[binding.name] = binding.namespace_id;
  else if (binding.type === "plain_text" || binding.type === "secret_text")
    bindings[binding.name] = binding.text;
  else throw new Error("unknown binding type " + binding.type);
}

const API_ORIGIN = "https://api.cloudflare.com";
const mf = new Miniflare({
  modules: [{ type: "ESModule", path: metadata.main_module, contents: readFileSync(scriptPath) }],
  compatibilityDate: metadata.compatibility_date,
  bindings,
  kvNamespaces,
  host: "127.0.0.1",
  port: 0,
  outboundService: async (request) => {
    const url = new URL(request.url);
    if (url.origin !== API_ORIGIN) return new Response("no way out", { status: 502 });
    const body = ["GET", "HEAD"].includes(request.method) ? undefined : await request.arrayBuffer();
    return fetch(apiStandIn + url.pathname + url.search, {
      method: request.method,
      headers: request.headers,
      body,
    });
  },
});
const url = await mf.ready;
process.stdout.write(url.origin + "\n");
process.stdin.resume();
process.stdin.on("end", async () => {
  await mf.dispose();
  process.exit(0);
});
