// A small W3C WebDriver client over plain HTTP (Node's fetch). Every call has a time limit: a
// driver whose browser never answers would otherwise hang the test run.

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ""}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

// One HTTP call to the driver; the answer's `value`.
export async function call(base, method, path, body, { timeoutMs = 15000 } = {}) {
  let response;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (e) {
    throw new Error(`${method} ${path}: ${e.name === "TimeoutError" ? `no answer within ${timeoutMs} ms` : e.message}`);
  }
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, response.status, { message: text });
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, json.value);
  return json.value;
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  get ref() {
    return { [ELEMENT]: this.id };
  }
  #cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.#cmd("POST", "/click", {});
  }
  type(text) {
    return this.#cmd("POST", "/value", { text });
  }
  clear() {
    return this.#cmd("POST", "/clear", {});
  }
  text() {
    return this.#cmd("GET", "/text");
  }
  attribute(name) {
    return this.#cmd("GET", `/attribute/${encodeURIComponent(name)}`);
  }
  property(name) {
    return this.#cmd("GET", `/property/${encodeURIComponent(name)}`);
  }
  enabled() {
    return this.#cmd("GET", "/enabled");
  }
  displayed() {
    return this.#cmd("GET", "/displayed");
  }
}

// An XPath string literal for any text (XPath 1 has no escapes: concat() joins the quote kinds).
export function xpathLiteral(text) {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text
    .split('"')
    .map((part) => `"${part}"`)
    .join(`, '"', `)})`;
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  cmd(method, path, body, options) {
    return call(this.base, method, `/session/${this.id}${path}`, body, options);
  }

  title() {
    return this.cmd("GET", "/title");
  }
  url() {
    return this.cmd("GET", "/url");
  }
  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  // Runs `script` (a function body) in the page; `args` are its arguments; elements come back
  // as Element objects.
  async execute(script, args = []) {
    return this.#wrap(await this.cmd("POST", "/execute/sync", { script, args: args.map(unwrap) }));
  }
  // The script's last argument is the callback that ends it.
  async executeAsync(script, args = []) {
    return this.#wrap(await this.cmd("POST", "/execute/async", { script, args: args.map(unwrap) }));
  }

  windowHandle() {
    return this.cmd("GET", "/window");
  }
  windowHandles() {
    return this.cmd("GET", "/window/handles");
  }
  switchToWindow(handle) {
    return this.cmd("POST", "/window", { handle });
  }
  // Switches to the first window whose location matches `test` (a function of the URL, or a
  // RegExp); waits for it to appear. Returns its handle.
  async switchToWindowByUrl(test, { timeoutMs = 10000 } = {}) {
    const matches = typeof test === "function" ? test : (url) => test.test(url);
    return waitFor(
      async () => {
        for (const handle of await this.windowHandles()) {
          await this.switchToWindow(handle);
          if (matches(await this.url())) return handle;
        }
        return null;
      },
      { timeoutMs, what: `a window whose URL matches ${test}` },
    );
  }

  async find(using, value) {
    const found = await this.cmd("POST", "/element", { using, value });
    return new Element(this, found[ELEMENT]);
  }
  async findAll(using, value) {
    const found = await this.cmd("POST", "/elements", { using, value });
    return found.map((f) => new Element(this, f[ELEMENT]));
  }
  css(selector) {
    return this.find("css selector", selector);
  }
  xpath(expression) {
    return this.find("xpath", expression);
  }
  // The first element whose accessible name is `name`: its aria-label, or for a button or link
  // without one, its text.
  byName(name) {
    const lit = xpathLiteral(name);
    const ownText = `not(@aria-label) and (self::button or self::a) and normalize-space(.)=${lit}`;
    return this.xpath(`//*[@aria-label=${lit} or (${ownText})]`);
  }
  // The innermost element whose own text is `text`.
  byText(text) {
    return this.xpath(`//*[normalize-space(text())=${xpathLiteral(text)}]`);
  }
  // Waits until `find` (a function returning a promise of an element) finds one.
  waitForElement(find, { timeoutMs = 10000, what = "the element" } = {}) {
    return waitFor(
      () =>
        find().catch((e) => {
          if (e.error === "no such element") return null;
          throw e;
        }),
      { timeoutMs, what },
    );
  }

  async delete() {
    await call(this.base, "DELETE", `/session/${this.id}`, undefined, { timeoutMs: 5000 }).catch(() => {});
  }

  #wrap(value) {
    if (Array.isArray(value)) return value.map((v) => this.#wrap(v));
    if (value && typeof value === "object") {
      if (ELEMENT in value) return new Element(this, value[ELEMENT]);
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, this.#wrap(v)]));
    }
    return value;
  }
}

function unwrap(arg) {
  return arg instanceof Element ? arg.ref : arg;
}

// Polls `probe` until it returns something other than null/undefined/false; throws after the
// limit, naming `what`.
export async function waitFor(probe, { timeoutMs = 10000, intervalMs = 50, what = "the condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== null && value !== undefined && value !== false) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      throw new Error(`waited ${timeoutMs} ms for ${what}${last ? `; last error: ${last.message}` : ""}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Opens a session on the driver at `base`.
export async function createSession(base, capabilities = {}, { timeoutMs = 20000 } = {}) {
  const value = await call(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } }, { timeoutMs });
  return new Session(base, value.sessionId, value.capabilities);
}
