#!/usr/bin/env node
// A fake of the account service for tests: loopback only, Node's standard
// library only. It keeps users, tokens, API keys and models in memory, answers
// in the service's envelope, and has switches that make chosen paths fail.
//
// CLI:  node server.mjs --port N     (prints "listening <port>" when ready)
// Control (for test harnesses), all JSON:
//   POST /__control/reset            forget every user, token, key and switch
//   POST /__control/switches         merge switch values (see DEFAULT_SWITCHES)
//   POST /__control/seed             {email, password, balance?, stats?, aff_code?} -> user
//   GET  /__control/requests         every request seen so far
//   GET  /__control/codes            e-mail -> verification code sent
// Skill catalogue (read by the page's own fetch, so it allows any origin):
//   GET  /api/skills                 {skills: [...]} of SKILL_PACKAGES
//   GET  /skills/<file>              the package, a zip archive made at start

import http from "node:http";
import { createHash, randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";

export const VERIFY_CODE = "246810";

export const GROUPS = [
  { id: 1, name: "默认分组" },
  { id: 2, name: "Claude 专线" },
];

const MODELS_BY_GROUP = {
  1: [
    { id: "claude-opus-4-7", display_name: "Claude Opus 4.7" },
    { id: "gpt-5.5", display_name: "GPT-5.5" },
  ],
  2: [
    { id: "claude-opus-4-7", display_name: "Claude Opus 4.7" },
    { id: "claude-sonnet-4-6", display_name: "" },
    { id: "", display_name: "Claude Haiku" },
  ],
};

const REDEEM_CODES = { WELCOME10: 10, BONUS5: 5 };

/** The skill packages of the catalogue, each a zip of the files named. */
export const SKILL_PACKAGES = [
  {
    id: "code-review",
    name: "代码审阅",
    version: "1.2.0",
    description: "按团队约定审阅改动，指出风险与遗漏的测试。",
    files: { "code-review/SKILL.md": "# 代码审阅\n按约定审阅改动。\n" },
  },
  {
    id: "api-docs",
    name: "API 文档",
    version: "0.4.1",
    description: "从源代码与注释生成接口文档，并与实现保持一致。",
    files: {
      "api-docs/SKILL.md": "# API 文档\n",
      "api-docs/templates/endpoint.md": "## {{name}}\n",
    },
  },
  {
    id: "release-notes",
    name: "发布说明",
    version: "2.0.0",
    description: "汇总合并记录，写成面向用户的发布说明。",
    files: { "release-notes/SKILL.md": "# 发布说明\n" },
  },
];

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// 1 January 1980, the first day an archive can name.
const DOS_DATE = (1 << 5) | 1;

/**
 * A zip archive of stored (uncompressed) entries: name -> text, or a list of [name, text or
 * bytes, {badCrc}]. An entry with `badCrc` records, in both of its headers, a CRC that its data
 * does not have.
 */
export function makeZip(files) {
  const entries = Array.isArray(files) ? files : Object.entries(files);
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, content, { badCrc = false } = {}] of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
    const crc = (crc32(data) ^ (badCrc ? 1 : 0)) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(DOS_DATE, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    locals.push(local, nameBytes, data);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt16LE(0x0800, 8);
    entry.writeUInt16LE(DOS_DATE, 14);
    entry.writeUInt32LE(crc, 16);
    entry.writeUInt32LE(data.length, 20);
    entry.writeUInt32LE(data.length, 24);
    entry.writeUInt16LE(nameBytes.length, 28);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const SKILL_ZIPS = new Map(
  SKILL_PACKAGES.map((p) => [`${p.id}.zip`, makeZip(p.files)]),
);

/**
 * The catalogue reply, with download addresses on `origin`; a card named in `elsewhere` (id ->
 * {url, size, sha256}) downloads that package instead.
 */
function skillCatalogue(origin, elsewhere) {
  return {
    skills: SKILL_PACKAGES.map(({ id, name, version, description }) => {
      const file = `${id}.zip`;
      const zip = SKILL_ZIPS.get(file);
      return {
        id,
        name,
        version,
        size: zip.length,
        description,
        file,
        url: `${origin}/skills/${file}`,
        sha256: createHash("sha256").update(zip).digest("hex"),
        ...elsewhere[id],
      };
    }),
  };
}

/**
 * Switches. Paths are those below "/api/v1" without the query ("/user/profile"),
 * or "/v1/models".
 *   nonJson:        paths answered with an HTML body and HTTP 502
 *   failCode:       path -> {code, message}: HTTP 200 with that non-zero code
 *   http500Code0:   paths answered with HTTP 500 but code 0 and the normal data
 *   unauthorized:   path -> n: the next n requests get HTTP 401 (envelope code 401)
 *   refreshDelayMs: delay before "/auth/refresh" answers
 *   refreshFails:   "/auth/refresh" answers HTTP 401
 *   tokenTtlSeconds: expires_in of new access tokens (and their real lifetime)
 *   countdown:      the send-code answer's countdown (null leaves it out)
 *   groups:         the groups the service offers (null: GROUPS)
 *   skillPackages:  id -> {url, size, sha256}: that card of the skill catalogue downloads a
 *                   package served elsewhere (by the test)
 */
export const DEFAULT_SWITCHES = {
  nonJson: [],
  failCode: {},
  http500Code0: [],
  unauthorized: {},
  refreshDelayMs: 0,
  refreshFails: false,
  tokenTtlSeconds: 3600,
  countdown: 60,
  groups: null,
  skillPackages: {},
};

function token(prefix) {
  return prefix + randomBytes(20).toString("hex");
}

export function createFakeAccountService() {
  let state;
  const requests = [];

  function reset() {
    state = {
      users: new Map(), // email -> user
      accessTokens: new Map(), // token -> {email, expiresAt}
      refreshTokens: new Map(), // token -> email
      codes: new Map(), // email -> code
      usedRedeemCodes: new Set(),
      nextUserId: 1,
      nextKeyId: 1,
      switches: structuredClone(DEFAULT_SWITCHES),
    };
    requests.length = 0;
  }
  reset();

  function addUser({
    email,
    password,
    username,
    balance = 0,
    stats,
    aff_code,
  }) {
    const user = {
      id: state.nextUserId++,
      email,
      username: username ?? email.split("@")[0],
      password,
      balance,
      status: "active",
      concurrency: 3,
      total_recharged: balance,
      aff_code: aff_code ?? "AFF" + String(state.nextUserId).padStart(4, "0"),
      keys: [],
      stats: {
        today_requests: 0,
        today_tokens: 0,
        today_actual_cost: 0,
        total_actual_cost: 0,
        ...(stats ?? {}),
      },
    };
    state.users.set(email.toLowerCase(), user);
    return user;
  }

  function publicUser(user) {
    const {
      id,
      email,
      username,
      balance,
      status,
      concurrency,
      total_recharged,
    } = user;
    return {
      id,
      email,
      username,
      balance,
      status,
      concurrency,
      total_recharged,
    };
  }

  function issueTokens(user) {
    const ttl = state.switches.tokenTtlSeconds;
    const access = token("at-");
    const refresh = token("rt-");
    state.accessTokens.set(access, {
      email: user.email.toLowerCase(),
      expiresAt: Date.now() + ttl * 1000,
    });
    state.refreshTokens.set(refresh, user.email.toLowerCase());
    return {
      access_token: access,
      refresh_token: refresh,
      expires_in: ttl,
      token_type: "Bearer",
    };
  }

  function userFromBearer(req) {
    const header = req.headers.authorization ?? "";
    const access = header.startsWith("Bearer ") ? header.slice(7) : "";
    const entry = state.accessTokens.get(access);
    if (!entry || entry.expiresAt <= Date.now()) return null;
    return state.users.get(entry.email) ?? null;
  }

  class Reply {
    constructor(status, body, type = "application/json", headers = {}) {
      Object.assign(this, { status, body, type, headers });
    }
  }
  const ok = (data) => new Reply(200, { code: 0, message: "success", data });
  const fail = (status, code, message) =>
    new Reply(status, { code, message, data: null });
  const unauthorized = () => fail(401, 401, "未登录或登录已过期");

  function findKey(user, id) {
    return user.keys.find((k) => String(k.id) === String(id));
  }

  const groups = () => state.switches.groups ?? GROUPS;

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function route(method, path, query, body, req) {
    const authed = () => userFromBearer(req);
    switch (`${method} ${path}`) {
      case "POST /auth/login": {
        const user = state.users.get(String(body.email ?? "").toLowerCase());
        if (!user || user.password !== body.password)
          return fail(401, 401, "邮箱或密码错误");
        return ok({ ...issueTokens(user), user: publicUser(user) });
      }
      case "POST /auth/send-verify-code": {
        const email = String(body.email ?? "");
        if (!/^[^@\s]+@[^@\s]+$/.test(email))
          return fail(400, 4000, "邮箱格式不正确");
        state.codes.set(email.toLowerCase(), VERIFY_CODE);
        const countdown = state.switches.countdown;
        return ok(countdown === null ? {} : { countdown });
      }
      case "POST /auth/register": {
        const email = String(body.email ?? "");
        if (!/^[^@\s]+@[^@\s]+$/.test(email))
          return fail(400, 4000, "邮箱格式不正确");
        if (typeof body.password !== "string" || body.password.length < 6)
          return fail(400, 4001, "密码至少 6 位");
        if (!body.verify_code) return fail(400, 4002, "请输入验证码");
        if (state.codes.get(email.toLowerCase()) !== body.verify_code)
          return fail(400, 4002, "验证码错误");
        if (state.users.has(email.toLowerCase()))
          return fail(409, 4009, "邮箱已被注册");
        const user = addUser({
          email,
          password: body.password,
          username: body.username,
        });
        if (body.aff_code) user.invited_by = body.aff_code;
        state.codes.delete(email.toLowerCase());
        return ok({ ...issueTokens(user), user: publicUser(user) });
      }
      case "POST /auth/refresh": {
        if (state.switches.refreshDelayMs)
          await sleep(state.switches.refreshDelayMs);
        const email = state.refreshTokens.get(String(body.refresh_token ?? ""));
        if (state.switches.refreshFails || !email)
          return fail(401, 401, "刷新令牌已失效，请重新登录");
        state.refreshTokens.delete(body.refresh_token);
        return ok(issueTokens(state.users.get(email)));
      }
      case "GET /user/profile": {
        const user = authed();
        return user ? ok(publicUser(user)) : unauthorized();
      }
      case "GET /user/aff": {
        const user = authed();
        return user ? ok({ aff_code: user.aff_code }) : unauthorized();
      }
      case "GET /keys": {
        const user = authed();
        if (!user) return unauthorized();
        const page = Math.max(1, Number(query.get("page") ?? 1));
        const size = Math.max(1, Number(query.get("page_size") ?? 20));
        const items = user.keys.slice((page - 1) * size, page * size);
        return ok({ items, total: user.keys.length, page, page_size: size });
      }
      case "POST /keys": {
        const user = authed();
        if (!user) return unauthorized();
        const name = String(body.name ?? "").trim();
        if (!name) return fail(400, 4010, "Key 名称不能为空");
        const groupId = body.group_id ?? null;
        if (groupId !== null && !groups().some((g) => g.id === groupId))
          return fail(400, 4011, "分组不存在");
        const key = {
          id: state.nextKeyId++,
          name,
          key: token("sk-"),
          status: "active",
          group_id: groupId,
          created_at: new Date().toISOString(),
        };
        user.keys.push(key);
        return ok(key);
      }
      case "GET /usage/dashboard/stats": {
        const user = authed();
        if (!user) return unauthorized();
        const active = user.keys.filter((k) => k.status === "active").length;
        return ok({ ...user.stats, active_api_keys: active });
      }
      case "GET /groups/available": {
        return authed() ? ok(groups()) : unauthorized();
      }
      case "POST /redeem": {
        const user = authed();
        if (!user) return unauthorized();
        const code = String(body.code ?? "");
        const amount = REDEEM_CODES[code];
        if (!amount || state.usedRedeemCodes.has(`${user.email}:${code}`))
          return fail(400, 4020, "兑换码无效或已使用");
        state.usedRedeemCodes.add(`${user.email}:${code}`);
        user.balance += amount;
        user.total_recharged += amount;
        return ok({ message: `兑换成功，余额增加 $${amount.toFixed(2)}` });
      }
    }
    const keyMatch = /^\/keys\/([^/]+)$/.exec(path);
    if (keyMatch && method === "DELETE") {
      const user = authed();
      if (!user) return unauthorized();
      const key = findKey(user, decodeURIComponent(keyMatch[1]));
      if (!key) return fail(404, 4040, "Key 不存在");
      user.keys = user.keys.filter((k) => k !== key);
      return ok(null);
    }
    return fail(404, 404, `not found: ${method} ${path}`);
  }

  function models(req) {
    const header = req.headers.authorization ?? "";
    const apiKey = header.startsWith("Bearer ") ? header.slice(7) : "";
    for (const user of state.users.values()) {
      const key = user.keys.find(
        (k) => k.key === apiKey && k.status === "active",
      );
      if (key) {
        const data = (MODELS_BY_GROUP[key.group_id ?? 1] ?? []).map((m) => ({
          ...m,
          object: "model",
        }));
        return new Reply(200, { object: "list", data });
      }
    }
    return new Reply(401, {
      error: { type: "invalid_api_key" },
      message: "invalid api key",
    });
  }

  async function handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    const raw = await readBody(req);
    let body = {};
    if (raw.length > 0) {
      try {
        body = JSON.parse(raw.toString("utf8"));
      } catch {
        return send(
          res,
          new Reply(400, {
            code: 4000,
            message: "请求体不是 JSON",
            data: null,
          }),
        );
      }
    }

    if (url.pathname.startsWith("/__control/"))
      return send(res, control(req.method, url.pathname, body));

    if (req.method === "GET" && url.pathname === "/api/skills") {
      const catalogue = skillCatalogue(
        `http://${req.headers.host}`,
        state.switches.skillPackages,
      );
      return send(
        res,
        new Reply(200, catalogue, "application/json", ANY_ORIGIN),
      );
    }
    if (req.method === "GET" && url.pathname.startsWith("/skills/")) {
      const zip = SKILL_ZIPS.get(url.pathname.slice("/skills/".length));
      if (!zip) return send(res, new Reply(404, { message: "not found" }));
      res.writeHead(200, {
        "Content-Type": "application/zip",
        "Content-Length": zip.length,
      });
      return res.end(zip);
    }

    const apiPath = url.pathname.startsWith("/api/v1/")
      ? url.pathname.slice(7)
      : null;
    const path = apiPath ?? url.pathname;
    requests.push({
      method: req.method,
      path,
      query: url.search,
      authorization: req.headers.authorization ?? null,
      contentType: req.headers["content-type"] ?? null,
      body,
    });

    const sw = state.switches;
    if (sw.nonJson.includes(path)) {
      return send(
        res,
        new Reply(
          502,
          "<html><body><h1>502 Bad Gateway</h1></body></html>",
          "text/html",
        ),
      );
    }
    const failing = sw.failCode[path];
    if (failing)
      return send(
        res,
        new Reply(200, {
          code: failing.code,
          message: failing.message ?? "",
          data: null,
        }),
      );
    if ((sw.unauthorized[path] ?? 0) > 0) {
      sw.unauthorized[path] -= 1;
      return send(res, unauthorized());
    }

    let reply;
    if (path === "/v1/models" && req.method === "GET") reply = models(req);
    else if (apiPath !== null)
      reply = await route(req.method, apiPath, url.searchParams, body, req);
    else reply = new Reply(404, { message: "not found" });

    if (sw.http500Code0.includes(path) && reply.status === 200)
      reply = new Reply(500, reply.body);
    return send(res, reply);
  }

  function control(method, path, body) {
    if (method === "POST" && path === "/__control/reset") {
      reset();
      return ok(null);
    }
    if (method === "POST" && path === "/__control/switches") {
      Object.assign(state.switches, body);
      return ok(state.switches);
    }
    if (method === "POST" && path === "/__control/seed")
      return ok(publicUser(addUser(body)));
    if (method === "GET" && path === "/__control/requests") return ok(requests);
    if (method === "GET" && path === "/__control/codes")
      return ok(Object.fromEntries(state.codes));
    return fail(404, 404, "unknown control");
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (!res.headersSent) send(res, new Reply(500, { message: String(err) }));
      else res.destroy();
    });
  });
  // A client reuses an idle connection on its own clock; had the server closed it meanwhile (its
  // idle limit passes first on a busy machine), that request would fail with a reset. Idle
  // connections stay open until close().
  server.keepAliveTimeout = 0;

  return {
    server,
    requests,
    reset,
    seed: (user) => publicUser(addUser(user)),
    get switches() {
      return state.switches;
    },
    setSwitches: (values) => Object.assign(state.switches, values),
    /** Makes every access token of the service expire now. */
    expireAccessTokens() {
      for (const entry of state.accessTokens.values()) entry.expiresAt = 0;
    },
    codes: () => Object.fromEntries(state.codes),
    listen(port = 0) {
      return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, "127.0.0.1", () => resolve(server.address().port));
      });
    },
    close() {
      return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}

const ANY_ORIGIN = { "Access-Control-Allow-Origin": "*" };

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > 1 << 20) {
        reject(new Error("request body too large"));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function send(res, reply) {
  const text =
    typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
  res.writeHead(reply.status, {
    ...reply.headers,
    "Content-Type": reply.type + "; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
  });
  res.end(text);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const at = process.argv.indexOf("--port");
  const port = at >= 0 ? Number(process.argv[at + 1]) : 0;
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error("usage: node server.mjs --port N");
    process.exit(2);
  }
  const service = createFakeAccountService();
  service.listen(port).then(
    (actual) => console.log(`listening ${actual}`),
    (err) => {
      console.error(String(err));
      process.exit(1);
    },
  );
  const stop = () => service.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
