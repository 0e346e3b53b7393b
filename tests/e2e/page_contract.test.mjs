// The contract between the page and the back end, both sides read from what they are: the
// back end's command rows and the events it sends come from the program (the test-hooks
// command `test_command_rows`); the page's side from its sources, read by the TypeScript
// compiler: every command `backendBridge.ts` invokes, with the keys and types of the
// argument object it sends, every event name the page's code holds and the routes of its
// router. A key renamed, a kind changed, an event renamed or a window's route changed on one
// side only fails here.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Devshell, root } from './devshell.mjs';

const frontend = path.join(root, 'frontend');
const ts = createRequire(path.join(frontend, 'package.json'))('typescript');
const bridgeFile = path.join(frontend, 'src/lib/backendBridge.ts');

// Commands the page calls that no row serves: the recorder's meeting-end reminder asks for a
// prompt the back end does not offer, and the call's failure is its answer.
const unservedCommands = ['show_meeting_end_prompt', 'dismiss_meeting_end_prompt'];
// Events the back end sends that no page listens to: the meeting-switch prompt's answers go
// to every window, and nothing acts on them; the ends of the model downloads are also the
// replies of their commands, which is what the settings page awaits.
const unheardEvents = [
  'model://stt/done',
  'model://stt/error',
  'model://llm/done',
  'model://llm/error',
  'meeting-switch-prompt://switch',
  'meeting-switch-prompt://keep',
  // The stream of the system-audio command, which the recorder no longer starts: it is fed the
  // recording's capture instead.
  'system-audio-data',
];
// Events the page listens to that the back end never sends: the answers of that meeting-end
// prompt.
const unsentEvents = ['meeting-end-prompt://keep', 'meeting-end-prompt://stop'];
// Events the page sends between its own windows.
const pageEvents = [
  'recorder://state',
  'recording://reveal',
  'pending-upload://succeeded',
  'backend://changed',
  'auth://signed-in',
  'meeting-notifications-sync',
  'auto-record-sync',
];

// ---- the page's side ----

function bridgeProgram() {
  const config = ts.readConfigFile(path.join(frontend, 'tsconfig.json'), ts.sys.readFile);
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, frontend);
  return ts.createProgram([bridgeFile], parsed.options);
}

// What a TypeScript type sends, as the back end's kinds read it.
function describeType(checker, type) {
  const parts = type.isUnion() ? type.types : [type];
  const present = parts.filter((t) => !(t.flags & (ts.TypeFlags.Null | ts.TypeFlags.Undefined | ts.TypeFlags.Void)));
  const nullable = present.length < parts.length;
  const base = (t) => {
    if (t.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return 'any';
    if (t.flags & ts.TypeFlags.StringLike) return 'string';
    if (t.flags & ts.TypeFlags.NumberLike) return 'number';
    if (t.flags & ts.TypeFlags.BooleanLike) return 'boolean';
    if (t.getSymbol()?.getName() === 'Uint8Array') return 'bytes';
    if (checker.isArrayType(t)) {
      const [element] = checker.getTypeArguments(t);
      return `${base(element)}[]`;
    }
    return 'object';
  };
  const bases = [...new Set(present.map(base))];
  return { base: bases.length === 1 ? bases[0] : bases.join('|'), nullable };
}

// Which TypeScript types a back-end kind accepts; `optional` kinds also take null or no key.
const kinds = {
  text: { base: ['string'] },
  boolean: { base: ['boolean'] },
  u64: { base: ['number'] },
  optI64: { base: ['number'], optional: true },
  optText: { base: ['string'], optional: true },
  optBool: { base: ['boolean'], optional: true },
  optJson: { base: ['any', 'object', 'string', 'number', 'boolean'], optional: true },
  byteArray: { base: ['bytes'] },
  textList: { base: ['string[]'] },
  textMap: { base: ['object'] },
  record: { base: ['object', 'number', 'string'] },
};

// A literal text, or the text a call site of the enclosing function passes for a parameter.
function textOf(node, bindings) {
  if (ts.isStringLiteralLike(node)) return node.text;
  if (ts.isIdentifier(node) && bindings.has(node.text)) return bindings.get(node.text);
  return undefined;
}

// For an invoke inside a function of the bridge that takes the command as a parameter
// (`promptCommands`): the parameter texts of every call of that function in the file.
function callSiteBindings(source, fn) {
  if (!fn || !fn.name) return [new Map()];
  const params = fn.parameters.map((p) => p.name.getText(source));
  const found = [];
  const visit = (node) => {
    if (ts.isCallExpression(node) && node.expression.getText(source) === fn.name.text) {
      found.push(new Map(params.map((name, i) => [name, textOf(node.arguments[i], new Map())])));
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found.length ? found : [new Map()];
}

// The keys an argument object sends: { key, base, nullable, optional }.
function sentKeys(checker, source, arg, bindings) {
  if (!arg) return [];
  if (ts.isObjectLiteralExpression(arg)) {
    return arg.properties.map((p) => {
      const key = ts.isComputedPropertyName(p.name) ? textOf(p.name.expression, bindings) : p.name.getText(source);
      const value = ts.isShorthandPropertyAssignment(p) ? p.name : p.initializer;
      return { key, ...describeType(checker, checker.getTypeAtLocation(value)), optional: false };
    });
  }
  // An argument object typed elsewhere: its declared properties.
  const type = checker.getTypeAtLocation(arg);
  return type.getProperties().map((symbol) => ({
    key: symbol.getName(),
    ...describeType(checker, checker.getTypeOfSymbolAtLocation(symbol, arg)),
    optional: (symbol.flags & ts.SymbolFlags.Optional) !== 0,
  }));
}

// Every command call of the bridge: { command, keys, where }.
function bridgeCalls() {
  const program = bridgeProgram();
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(bridgeFile);
  const calls = [];
  const visit = (node, fn) => {
    if (ts.isFunctionDeclaration(node)) fn = node;
    if (ts.isCallExpression(node) && node.expression.getText(source) === 'invoke') {
      for (const bindings of callSiteBindings(source, fn)) {
        const command = textOf(node.arguments[0], bindings);
        const { line } = source.getLineAndCharacterOfPosition(node.getStart(source));
        calls.push({ command, keys: sentKeys(checker, source, node.arguments[1], bindings), where: `backendBridge.ts:${line + 1}` });
      }
    }
    ts.forEachChild(node, (child) => visit(child, fn));
  };
  visit(source, undefined);
  return calls;
}

// Every text literal of the page's own code (TypeScript files and the Vue files' scripts
// and templates), tests left out.
function pageTexts() {
  const texts = new Set();
  const files = readdirSync(path.join(frontend, 'src'), { recursive: true })
    .filter((f) => /\.(ts|vue)$/.test(f) && !/\.test\.ts$|(^|\/)testing\//.test(f));
  for (const file of files) {
    const text = readFileSync(path.join(frontend, 'src', file), 'utf8');
    const scripts = file.endsWith('.vue') ? [...text.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]) : [text];
    for (const script of scripts) {
      const source = ts.createSourceFile(file, script, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
      const visit = (node) => {
        if (ts.isStringLiteralLike(node)) texts.add(node.text);
        ts.forEachChild(node, visit);
      };
      visit(source);
    }
    if (file.endsWith('.vue')) for (const m of text.matchAll(/'([^'\n]*)'/g)) texts.add(m[1]);
  }
  return texts;
}

// The paths of the page's router (frontend/src/router.ts): each `path` of an object literal.
function routerPaths() {
  const file = path.join(frontend, 'src/router.ts');
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const paths = [];
  const visit = (node) => {
    if (ts.isPropertyAssignment(node) && node.name.getText(source) === 'path' && ts.isStringLiteralLike(node.initializer))
      paths.push(node.initializer.text);
    ts.forEachChild(node, visit);
  };
  visit(source);
  return paths;
}

// The window labels the page looks for among the open windows: the texts handed to
// `includes` in the files that list them (`getAllWindows`).
function pageWindowLabels() {
  const labels = [];
  const files = readdirSync(path.join(frontend, 'src'), { recursive: true })
    .filter((f) => /\.(ts|vue)$/.test(f) && !/\.test\.ts$|(^|\/)(testing|host)\//.test(f));
  for (const file of files) {
    const text = readFileSync(path.join(frontend, 'src', file), 'utf8');
    if (!text.includes('getAllWindows')) continue;
    const scripts = file.endsWith('.vue') ? [...text.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]) : [text];
    for (const script of scripts) {
      const source = ts.createSourceFile(file, script, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
      const visit = (node) => {
        if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression) &&
            node.expression.name.text === 'includes' && node.arguments[0] && ts.isStringLiteralLike(node.arguments[0]))
          labels.push(node.arguments[0].text);
        ts.forEachChild(node, visit);
      };
      visit(source);
    }
  }
  return labels;
}

const isEventName = (text) => /^[a-z][a-z-]*:\/\/[a-z][a-z/-]*$/.test(text);

// ---- the checks ----

// What one bridge call gets wrong against its row, as lines of text (none: it fits).
function callMismatches(call, row) {
  if (!row) return [`${call.where}: ${call.command} is no command of the back end`];
  const problems = [];
  const rowKeys = new Map(row.args.map((a) => [a.key, a.kind]));
  for (const sent of call.keys) {
    const kind = rowKeys.get(sent.key);
    if (!kind) {
      problems.push(`${call.where}: ${call.command} sends \`${sent.key}\`, which the back end does not read`);
      continue;
    }
    const accepts = kinds[kind];
    assert.ok(accepts, `a kind this test does not know: ${kind}`);
    if (!accepts.base.includes(sent.base))
      problems.push(`${call.where}: ${call.command} sends \`${sent.key}\` as ${sent.base}; the back end reads ${kind}`);
    else if ((sent.nullable || sent.optional) && !accepts.optional)
      problems.push(`${call.where}: ${call.command} may leave out \`${sent.key}\`, which the back end requires (${kind})`);
  }
  for (const { key, kind } of row.args) {
    if (!kinds[kind]?.optional && !call.keys.some((k) => k.key === key))
      problems.push(`${call.where}: ${call.command} does not send \`${key}\`, which the back end requires (${kind})`);
  }
  return problems;
}

describe('the contract between the page and the back end', () => {
  let shell;
  let table;

  before(async () => {
    shell = await Devshell.start();
    const answer = await shell.send({ call: 'test_command_rows', args: {} });
    assert.ok(Array.isArray(answer.reply?.rows), `test_command_rows: ${JSON.stringify(answer)}`);
    table = answer.reply;
  });

  after(async () => {
    await shell?.stop();
  });

  it('every command the bridge invokes is a row, sent with the keys and kinds the row reads', () => {
    const rows = new Map(table.rows.map((r) => [r.name, r]));
    const calls = bridgeCalls().filter((c) => !c.command?.startsWith('plugin:'));
    assert.ok(calls.length > 60, `only ${calls.length} calls found in the bridge`);
    const problems = calls
      .filter((c) => !unservedCommands.includes(c.command))
      .flatMap((c) => (c.command ? callMismatches(c, rows.get(c.command)) : [`${c.where}: a command name the test cannot read`]));
    assert.deepEqual(problems, []);
    // The commands known to have no row still have none, and the page still calls them.
    for (const name of unservedCommands) {
      assert.ok(!rows.has(name), `${name} is a row now: take it off the list of unserved commands`);
      assert.ok(calls.some((c) => c.command === name), `the page no longer calls ${name}`);
    }
  });

  it('every event the back end sends is heard by the page, and every event the page hears is sent', () => {
    const texts = pageTexts();
    const sent = new Set(table.events);
    assert.ok(sent.size > 20, `only ${sent.size} events listed by the back end`);
    const unheard = table.events.filter((e) => !texts.has(e));
    assert.deepEqual(unheard.sort(), [...unheardEvents].sort(), 'events the back end sends that no page names');
    const strays = [...texts].filter(isEventName).filter((e) => !sent.has(e) && !pageEvents.includes(e));
    assert.deepEqual(strays.sort(), [...unsentEvents].sort(), 'events the page names that nothing sends');
    for (const event of pageEvents) assert.ok(texts.has(event), `the page no longer names its own event ${event}`);
  });

  it("every window's route is a route of the page's router, and every route of the router is a window's", () => {
    assert.ok(table.windows.length >= 10, `only ${table.windows.length} windows listed by the back end`);
    const routes = new Set(table.windows.map((w) => w.route));
    const paths = routerPaths();
    assert.deepEqual(
      [...routes].filter((r) => !paths.includes(r)).sort(),
      [],
      'window routes the router does not have',
    );
    assert.deepEqual(paths.filter((p) => !routes.has(p)).sort(), [], 'router paths no window opens');
    // The labels the page looks for among the open windows are labels of windows.
    const labels = new Set(table.windows.map((w) => w.label));
    const looked = pageWindowLabels();
    assert.ok(looked.length > 0, 'the page looks for no window among the open ones');
    assert.deepEqual(looked.filter((l) => !labels.has(l)), [], 'labels the page looks for that no window has');
  });
});

// The checks themselves, on calls made up to differ from a row in one way each.
describe('a call against its row', () => {
  const row = {
    name: 'write_recording_note',
    args: [
      { key: 'id', kind: 'text' },
      { key: 'markdown', kind: 'text' },
      { key: 'title', kind: 'optText' },
    ],
  };
  const text = (key, extra = {}) => ({ key, base: 'string', nullable: false, optional: false, ...extra });
  const call = (...keys) => ({ command: 'write_recording_note', keys, where: 'x' });

  for (const [name, made, expected] of [
    ['fits', call(text('id'), text('markdown')), 0],
    ['fits with its optional key left as null', call(text('id'), text('markdown'), text('title', { nullable: true })), 0],
    ['a key renamed', call(text('id'), text('markDown')), 2],
    ['a required key missing', call(text('id')), 1],
    ['a required key that may be left out', call(text('id'), text('markdown', { optional: true })), 1],
    ['a kind changed', call(text('id'), { ...text('markdown'), base: 'number' }), 1],
  ]) {
    it(name, () => assert.equal(callMismatches(made, row).length, expected, JSON.stringify(callMismatches(made, row))));
  }
  it('a command with no row', () => assert.equal(callMismatches(call(), undefined).length, 1));
});
