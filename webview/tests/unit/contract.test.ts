// The pages against the core's contract (src/lib/bridge/contract.json, printed by the native tool
// qm-contract from the dispatcher's command table, the windows' grants and the core's event
// table; a native test keeps it current). Every invoke, listen and emit in src is read from the
// syntax tree, so a command name, an argument key or an event name that the core does not know
// fails here instead of at run time.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

interface Contract {
  commands: { name: string; args: Record<string, "required" | "optional"> }[];
  plugins: string[];
  events: string[];
}

const src = fileURLToPath(new URL("../../src", import.meta.url));
const contract = JSON.parse(readFileSync(join(src, "lib/bridge/contract.json"), "utf8")) as Contract;

/** One use of the bridge: the name, and for an invoke the argument keys (null: not literal). */
interface Use {
  kind: "invoke" | "listen" | "emit";
  name: string;
  /** The keys of each possible argument object (a conditional gives two); null when unknown. */
  keys: string[][] | null;
  at: string;
}

/** A local helper that invokes with a command of its caller: `(cmd, …) => invoke(prefix + cmd, …)`. */
interface Wrapper {
  prefix: string;
  cmdParam: number;
  /** The index of the parameter passed as the arguments, or the fixed keys it passes. */
  args: number | string[][] | null;
}

const SHELL_FUNCTIONS = ["invoke", "listen", "emit"] as const;

/** The script blocks of a component, or the whole module. */
function scripts(file: string, text: string): string[] {
  if (!file.endsWith(".svelte")) return [text];
  return [...text.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1] ?? "");
}

function objectKeys(node: ts.Expression | undefined): string[][] | null {
  if (!node) return [[]];
  if (ts.isParenthesizedExpression(node)) return objectKeys(node.expression);
  if (ts.isConditionalExpression(node)) {
    const [a, b] = [objectKeys(node.whenTrue), objectKeys(node.whenFalse)];
    return a && b ? [...a, ...b] : null;
  }
  if (!ts.isObjectLiteralExpression(node)) return null;
  const keys: string[] = [];
  for (const p of node.properties) {
    if (ts.isSpreadAssignment(p) || !p.name || !(ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) return null;
    keys.push(p.name.text);
  }
  return [keys];
}

/** Reads every bridge use of the given files ({path: text}). Throws on a name it cannot read. */
function scan(files: Record<string, string>): Use[] {
  const constants = new Map<string, string>();
  const parsed = Object.entries(files).flatMap(([file, text]) =>
    scripts(file, text).map((code) => ({ file, sf: ts.createSourceFile(file + ".ts", code, ts.ScriptTarget.Latest, true) })),
  );
  // String constants (event names) may be used in another module than their own.
  for (const { sf } of parsed) {
    const visit = (n: ts.Node): void => {
      if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.initializer && ts.isStringLiteral(n.initializer))
        constants.set(n.name.text, n.initializer.text);
      ts.forEachChild(n, visit);
    };
    visit(sf);
  }
  const uses: Use[] = [];
  for (const { file, sf } of parsed) {
    // The shell's functions as this module knows them: imported from the shell module, or its own.
    const shell = new Set<string>();
    const isShellModule = file.endsWith("lib/bridge/shell.ts");
    for (const s of sf.statements) {
      if (ts.isImportDeclaration(s) && ts.isStringLiteral(s.moduleSpecifier) && /(^|\/)shell$/.test(s.moduleSpecifier.text)) {
        const named = s.importClause?.namedBindings;
        if (named && ts.isNamedImports(named))
          for (const e of named.elements) if ((SHELL_FUNCTIONS as readonly string[]).includes(e.name.text)) shell.add(e.name.text);
      }
    }
    if (isShellModule) for (const f of SHELL_FUNCTIONS) shell.add(f);
    const wrappers = new Map<string, Wrapper>();
    const where = (n: ts.Node) => `${file}:${sf.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
    const nameOf = (n: ts.Expression | undefined): string | null => {
      if (!n) return null;
      if (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n)) return n.text;
      if (ts.isIdentifier(n) && constants.has(n.text)) return constants.get(n.text)!;
      return null;
    };
    // A call of the shell's invoke inside an arrow function whose command is one of its
    // parameters makes that function a wrapper.
    const asWrapper = (call: ts.CallExpression): [string, Wrapper] | null => {
      let fn: ts.Node = call.parent;
      while (fn && !ts.isArrowFunction(fn) && !ts.isFunctionDeclaration(fn)) fn = fn.parent;
      if (!fn || !ts.isArrowFunction(fn) || !ts.isVariableDeclaration(fn.parent) || !ts.isIdentifier(fn.parent.name)) return null;
      const params = fn.parameters.map((p) => (ts.isIdentifier(p.name) ? p.name.text : ""));
      const first = call.arguments[0];
      let prefix = "";
      let param: string | null = null;
      if (first && ts.isIdentifier(first)) param = first.text;
      else if (first && ts.isTemplateExpression(first) && first.templateSpans.length === 1) {
        const [span] = first.templateSpans;
        if (span && span.literal.text === "" && ts.isIdentifier(span.expression)) [prefix, param] = [first.head.text, span.expression.text];
      }
      const cmdParam = param === null ? -1 : params.indexOf(param);
      if (cmdParam < 0) return null;
      const second = call.arguments[1];
      const args = second && ts.isIdentifier(second) && params.includes(second.text) ? params.indexOf(second.text) : objectKeys(second);
      return [fn.parent.name.text, { prefix, cmdParam, args }];
    };
    const calls: ts.CallExpression[] = [];
    const collect = (n: ts.Node): void => {
      if (ts.isCallExpression(n) && ts.isIdentifier(n.expression)) calls.push(n);
      ts.forEachChild(n, collect);
    };
    collect(sf);
    for (const call of calls) {
      const callee = (call.expression as ts.Identifier).text;
      if (callee !== "invoke" || !shell.has(callee) || nameOf(call.arguments[0]) !== null) continue;
      const wrapper = asWrapper(call);
      if (wrapper) wrappers.set(...wrapper);
    }
    for (const call of calls) {
      const callee = (call.expression as ts.Identifier).text;
      const wrapper = wrappers.get(callee);
      if (shell.has(callee)) {
        // The shell module's own definitions pass their parameters through.
        if (isShellModule && callee !== "invoke" && call.arguments.length > 0 && nameOf(call.arguments[0]) === null) continue;
        const name = nameOf(call.arguments[0]);
        if (name === null) {
          if (callee === "invoke" && asWrapper(call)) continue;
          throw new Error(`${where(call)}: ${callee} with a name that is not a literal`);
        }
        const kind = callee as Use["kind"];
        uses.push({ kind, name, keys: kind === "invoke" ? objectKeys(call.arguments[1]) : null, at: where(call) });
      } else if (wrapper) {
        const name = nameOf(call.arguments[wrapper.cmdParam]);
        if (name === null) throw new Error(`${where(call)}: ${callee} with a command that is not a literal`);
        const keys = typeof wrapper.args === "number" ? objectKeys(call.arguments[wrapper.args]) : wrapper.args;
        uses.push({ kind: "invoke", name: wrapper.prefix + name, keys, at: where(call) });
      }
    }
  }
  return uses;
}

/** Every way the uses break the contract, as texts. */
function breaches(uses: Use[], c: Contract): string[] {
  const out: string[] = [];
  const commands = new Map(c.commands.map((cmd) => [cmd.name, cmd.args]));
  const pageEvents = new Set(uses.filter((u) => u.kind === "emit").map((u) => u.name));
  for (const use of uses) {
    if (use.kind === "listen") {
      if (!c.events.includes(use.name) && !pageEvents.has(use.name))
        out.push(`${use.at}: listens for ${use.name}, which neither the core nor a page sends`);
      continue;
    }
    if (use.kind === "emit" || use.name.startsWith("plugin:")) {
      const cmd = use.kind === "emit" ? "plugin:event|emit" : use.name;
      if (!c.plugins.includes(cmd)) out.push(`${use.at}: ${cmd} is not granted to the windows`);
      continue;
    }
    const args = commands.get(use.name);
    if (!args) {
      out.push(`${use.at}: ${use.name} is not a command of the core`);
      continue;
    }
    if (use.keys === null) {
      out.push(`${use.at}: ${use.name} with arguments that are not an object literal`);
      continue;
    }
    for (const keys of use.keys) {
      for (const key of keys) if (!(key in args)) out.push(`${use.at}: ${use.name} does not read the key ${key}`);
      for (const [key, need] of Object.entries(args))
        if (need === "required" && !keys.includes(key)) out.push(`${use.at}: ${use.name} without its required key ${key}`);
    }
  }
  return out;
}

function sources(dir: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.(ts|svelte)$/.test(entry.name)) continue;
    const path = join(entry.parentPath, entry.name);
    out[relative(src, path)] = readFileSync(path, "utf8");
  }
  return out;
}

describe("the pages' contract with the core", () => {
  const files = sources(src);
  const uses = scan(files);

  it("invokes only commands of the core, with the keys each reads, and listens only for sent events", () => {
    expect(breaches(uses, contract)).toEqual([]);
  });

  it("reads the calls made through the pages' helpers", () => {
    expect(uses.find((u) => u.name === "plugin:window|set_size")?.keys).toEqual([["width", "height", "logical"]]);
    expect(uses.find((u) => u.name === "set_tray_locale")?.keys).toEqual([["locale"]]);
  });

  it("finds a wrong command, a wrong or missing key and an unsent event", () => {
    const fixture = {
      "lib/x.ts": `import { invoke, listen, emit } from "./shell";
const EVENT = "qm:nobody-sends";
const run = (cmd: string) => invoke(cmd, { locale: "en" });
invoke("selct_task", { externalTaskId: "t" });
invoke("select_task", { externalTaskID: "t" });
invoke("clear_task", cond ? {} : { stopTransition: "x" });
invoke("plugin:window|maximize");
listen(EVENT, () => {});
listen("qm:page-event", () => {});
emit("qm:page-event");
run("set_locale");`,
    };
    expect(breaches(scan(fixture), contract)).toEqual([
      "lib/x.ts:4: selct_task is not a command of the core",
      "lib/x.ts:5: select_task does not read the key externalTaskID",
      "lib/x.ts:5: select_task without its required key externalTaskId",
      "lib/x.ts:7: plugin:window|maximize is not granted to the windows",
      "lib/x.ts:8: listens for qm:nobody-sends, which neither the core nor a page sends",
    ]);
    expect(() => scan({ "lib/y.ts": `import { invoke } from "./shell";\nfunction f(c: string) { return invoke(c); }` })).toThrow(
      /not a literal/,
    );
  });
});
