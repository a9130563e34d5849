// The Quorix control centre: keeps the team's device list in its KV namespace and gives every
// registered host a Cloudflare tunnel with host names for screen sharing, SSH and the bridge.
//
// Bindings: DEVICES (KV), BASE_DOMAIN, CF_API_TOKEN, CF_ACCOUNT_ID, CF_ZONE_ID, QUOR_AUTH_SECRET.

const API_BASE = "https://api.cloudflare.com/client/v4";
const SLUG = /^[a-z0-9][a-z0-9-]{1,19}$/;
const HEX_ID = /^[0-9a-f]{1,64}$/i;
const KEY_PREFIX = "device:";
// A host that sent no heartbeat for this long shows as offline.
const ONLINE_WINDOW_MS = 10 * 60 * 1000;
const MAX_BODY_BYTES = 64 * 1024;

function json(status, value) {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

const fail = (status, message) => json(status, { error: message });

async function digest(text) {
  return crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
}

async function authorised(request, env) {
  const header = request.headers.get("Authorization") || "";
  const given = header.startsWith("Bearer ") ? header.slice(7) : "";
  const expected = typeof env.QUOR_AUTH_SECRET === "string" ? env.QUOR_AUTH_SECRET : "";
  if (!expected) return false;
  // Digests have one length, so the comparison takes the same time whatever was sent.
  const [a, b] = await Promise.all([digest(given), digest(expected)]);
  return crypto.subtle.timingSafeEqual(a, b);
}

class ApiError extends Error {}

async function cf(env, method, path, body) {
  const response = await fetch(API_BASE + path, {
    method,
    headers: {
      Authorization: "Bearer " + env.CF_API_TOKEN,
      "Content-Type": "application/json",
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let reply = null;
  try {
    reply = await response.json();
  } catch (_) {
    reply = null;
  }
  if (!response.ok || !reply || reply.success !== true) {
    const messages =
      reply && Array.isArray(reply.errors)
        ? reply.errors.map((e) => e && e.message).filter((m) => typeof m === "string")
        : [];
    throw new ApiError(
      "Cloudflare API error: " + (messages.length ? messages.join("; ") : "HTTP " + response.status)
    );
  }
  return reply.result;
}

function ids(env) {
  const account = String(env.CF_ACCOUNT_ID || "");
  const zone = String(env.CF_ZONE_ID || "");
  if (!HEX_ID.test(account) || !HEX_ID.test(zone))
    throw new ApiError("The control centre's account or zone identifier is not valid");
  return { account, zone };
}

function hostNames(env, slug) {
  const domain = String(env.BASE_DOMAIN || "").toLowerCase();
  return {
    vncHost: "vnc-" + slug + "." + domain,
    sshHost: "ssh-" + slug + "." + domain,
    webVncHost: "web-" + slug + "." + domain,
  };
}

async function readDevice(env, slug) {
  const stored = await env.DEVICES.get(KEY_PREFIX + slug, "json");
  return stored && typeof stored === "object" ? stored : null;
}

function withOnline(device, now) {
  const seen = typeof device.lastSeenAt === "number" ? device.lastSeenAt : 0;
  return { ...device, online: now - seen < ONLINE_WINDOW_MS };
}

async function listDevices(env) {
  const now = Date.now();
  const devices = [];
  let cursor;
  do {
    const page = await env.DEVICES.list({ prefix: KEY_PREFIX, cursor });
    for (const key of page.keys) {
      const device = await env.DEVICES.get(key.name, "json");
      if (device && typeof device === "object") devices.push(withOnline(device, now));
    }
    cursor = page.list_complete ? undefined : page.cursor;
  } while (cursor);
  devices.sort((a, b) => (a.createdAt || 0) - (b.createdAt || 0) || a.slug.localeCompare(b.slug));
  return json(200, { devices, serverTime: now });
}

async function readBody(request) {
  const text = await request.text();
  if (text.length > MAX_BODY_BYTES) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch (_) {
    return null;
  }
}

const text = (value, fallback = "") => (typeof value === "string" ? value : fallback);
const flag = (value) => value === true;

// The tunnel of a host, made once and kept across registrations.
async function ensureTunnel(env, slug, existing) {
  const { account, zone } = ids(env);
  let tunnelId = existing && existing.tunnelId;
  const tunnelName = "quor-remote-" + slug;
  if (!tunnelId || !HEX_ID.test(tunnelId.replace(/-/g, ""))) {
    const created = await cf(env, "POST", "/accounts/" + account + "/cfd_tunnel", {
      name: tunnelName,
      config_src: "cloudflare",
    });
    tunnelId = created && created.id;
    if (typeof tunnelId !== "string" || !HEX_ID.test(tunnelId.replace(/-/g, "")))
      throw new ApiError("Cloudflare API error: the new tunnel has no identifier");
  }
  const hosts = hostNames(env, slug);
  await cf(env, "PUT", "/accounts/" + account + "/cfd_tunnel/" + tunnelId + "/configurations", {
    config: {
      ingress: [
        { hostname: hosts.vncHost, service: "tcp://localhost:5900" },
        { hostname: hosts.sshHost, service: "ssh://localhost:22" },
        { hostname: hosts.webVncHost, service: "http://localhost:6088" },
        { service: "http_status:404" },
      ],
    },
  });
  const records = await cf(env, "GET", "/zones/" + zone + "/dns_records?per_page=100");
  const present = new Set(Array.isArray(records) ? records.map((r) => r && r.name) : []);
  for (const name of [hosts.vncHost, hosts.sshHost, hosts.webVncHost]) {
    if (present.has(name)) continue;
    await cf(env, "POST", "/zones/" + zone + "/dns_records", {
      type: "CNAME",
      name,
      content: tunnelId + ".cfargotunnel.com",
      proxied: true,
    });
  }
  const token = await cf(env, "GET", "/accounts/" + account + "/cfd_tunnel/" + tunnelId + "/token");
  if (typeof token !== "string" || !token)
    throw new ApiError("Cloudflare API error: the tunnel has no token");
  return { tunnelId, tunnelName, token, hosts };
}

async function register(request, env) {
  const body = await readBody(request);
  if (!body) return fail(400, "Invalid JSON body");
  const slug = text(body.slug);
  if (!SLUG.test(slug)) return fail(400, "Invalid slug");
  const existing = await readDevice(env, slug);
  let tunnel;
  try {
    tunnel = await ensureTunnel(env, slug, existing);
  } catch (error) {
    if (error instanceof ApiError) return fail(502, error.message);
    throw error;
  }
  const now = Date.now();
  const device = {
    slug,
    name: text(body.name, slug) || slug,
    sshUser: text(body.sshUser),
    lanIp: text(body.lanIp),
    meshIp: text(body.meshIp),
    osVersion: text(body.osVersion),
    tunnelId: tunnel.tunnelId,
    tunnelName: tunnel.tunnelName,
    vncHost: tunnel.hosts.vncHost,
    sshHost: tunnel.hosts.sshHost,
    webVncHost: tunnel.hosts.webVncHost,
    localPortHint: (existing && existing.localPortHint) || (await freePortHint(env, slug)),
    screenSharingEnabled: flag(body.screenSharingEnabled),
    sshEnabled: flag(body.sshEnabled),
    webBridgeEnabled: flag(body.webBridgeEnabled),
    createdAt: (existing && existing.createdAt) || now,
    lastSeenAt: now,
  };
  if (!device.meshIp) delete device.meshIp;
  await env.DEVICES.put(KEY_PREFIX + slug, JSON.stringify(device));
  return json(200, { device: withOnline(device, now), tunnelToken: tunnel.token });
}

// The lowest local port of 5901 ... 5999 that no other device has as its hint.
async function freePortHint(env, slug) {
  const taken = new Set();
  const page = await env.DEVICES.list({ prefix: KEY_PREFIX });
  for (const key of page.keys) {
    if (key.name === KEY_PREFIX + slug) continue;
    const device = await env.DEVICES.get(key.name, "json");
    if (device && typeof device.localPortHint === "number") taken.add(device.localPortHint);
  }
  for (let port = 5901; port <= 5999; ++port) if (!taken.has(port)) return port;
  return 5901;
}

async function heartbeat(request, env, slug) {
  const device = await readDevice(env, slug);
  if (!device) return fail(404, "Device not registered");
  const body = (await readBody(request)) || {};
  for (const key of ["name", "sshUser", "lanIp", "meshIp"])
    if (typeof body[key] === "string") device[key] = body[key];
  if (!device.meshIp) delete device.meshIp;
  for (const key of ["screenSharingEnabled", "sshEnabled", "webBridgeEnabled"])
    if (typeof body[key] === "boolean") device[key] = body[key];
  device.lastSeenAt = Date.now();
  await env.DEVICES.put(KEY_PREFIX + slug, JSON.stringify(device));
  return json(200, { ok: true });
}

async function remove(env, slug, withCloudflare) {
  const device = await readDevice(env, slug);
  await env.DEVICES.delete(KEY_PREFIX + slug);
  if (withCloudflare && device && typeof device.tunnelId === "string") {
    try {
      const { account, zone } = ids(env);
      const names = new Set([device.vncHost, device.sshHost, device.webVncHost]);
      const records = await cf(env, "GET", "/zones/" + zone + "/dns_records?per_page=100");
      for (const record of Array.isArray(records) ? records : []) {
        if (record && names.has(record.name) && HEX_ID.test(String(record.id)))
          await cf(env, "DELETE", "/zones/" + zone + "/dns_records/" + record.id);
      }
      if (HEX_ID.test(device.tunnelId.replace(/-/g, "")))
        await cf(env, "DELETE", "/accounts/" + account + "/cfd_tunnel/" + device.tunnelId);
    } catch (error) {
      if (!(error instanceof ApiError)) throw error;
      return fail(502, error.message);
    }
  }
  return json(200, { ok: true });
}

async function route(request, env) {
  const url = new URL(request.url);
  if (!url.pathname.startsWith("/api/")) return fail(404, "Not found");
  if (!(await authorised(request, env))) return fail(401, "Unauthorized");
  const parts = url.pathname.split("/").slice(1);  // "api", "devices", …
  if (parts[0] !== "api" || parts[1] !== "devices") return fail(404, "Not found");
  if (parts.length === 2 && request.method === "GET") return listDevices(env);
  if (parts.length === 3 && parts[2] === "register" && request.method === "POST")
    return register(request, env);
  let slug;
  try {
    slug = parts.length >= 3 ? decodeURIComponent(parts[2]) : "";
  } catch (_) {
    return fail(400, "Invalid slug");
  }
  if (parts.length === 4 && parts[3] === "heartbeat" && request.method === "POST") {
    if (!SLUG.test(slug)) return fail(400, "Invalid slug");
    return heartbeat(request, env, slug);
  }
  if (parts.length === 3 && request.method === "DELETE") {
    if (!SLUG.test(slug)) return fail(400, "Invalid slug");
    return remove(env, slug, url.searchParams.get("cloudflare") === "1");
  }
  return fail(404, "Not found");
}

export default {
  async fetch(request, env) {
    try {
      return await route(request, env);
    } catch (_) {
      return fail(500, "Internal error");
    }
  },
};
