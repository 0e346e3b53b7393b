// The co_await scan over small sources: what it must refuse, and the look-alikes it must let be.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { blankLiterals, scanSource } from './scan.mjs';

const refused = [
  ['a braced argument', 'auto r = co_await api(*c, {a, b});'],
  ['an empty braced argument', 'co_await f(x, {});'],
  ['a temporary built with braces', 'co_await f(Args{.path = p});'],
  ['a braced argument on a later line', 'auto r = co_await f(\n    x,\n    {a, b});'],
  ['inside a condition', 'if (auto r = co_await f({a}); !r) { return; }'],
  ['inside a co_return', 'co_return value_of(co_await f(x, {a}));'],
  ['a braced argument after a lambda', 'co_await f([&] { return 1; }, {a});'],
  ['a braced argument inside a lambda argument list', 'co_await on_ui(app, [&] { g(); }, std::vector<int>{1});'],
];

const accepted = [
  ['named arguments', 'Args args{a, b};\nauto r = co_await api(*c, args);'],
  ['a lambda argument', 'auto r = co_await runtime.blocking([&] { return read(folder); });'],
  ['a lambda with parameters and a return type', 'co_await run([&](int x) -> Result<std::vector<int>> { return {x}; });'],
  ['a capture list that is an index', 'co_await f(items[0]);'],
  ['a body after the condition', 'while (co_await next()) { count++; }'],
  ['braces after the statement', 'co_await f(x);\nstd::vector<int> v{1, 2};'],
  ['braces in a comment', 'co_await f(x); // like f(x, {})\n/* co_await g({}) */'],
  ['braces in a string', 'co_await log("{} of {}");'],
  ['braces in a raw string', 'co_await send(R"({"id":1})");'],
  ['a word that only contains co_await', 'my_co_await_count{1};'],
  ['a digit separator before a brace', "co_await sleep(1'000ms);\nint x{1};"],
];

describe('co_await scan', () => {
  for (const [name, source] of refused) {
    it(`refuses ${name}`, () => {
      const findings = scanSource(source);
      assert.equal(findings.length, 1, JSON.stringify(findings));
      assert.equal(findings[0].line, 1);
    });
  }
  for (const [name, source] of accepted) {
    it(`accepts ${name}`, () => assert.deepEqual(scanSource(source), []));
  }
  it('names the line of each finding', () => {
    const source = 'x();\n\nco_await f({1});\ny();\nco_await g(T{});\n';
    assert.deepEqual(scanSource(source).map((f) => f.line), [3, 5]);
  });
  it('blanks literals but keeps every newline', () => {
    const source = 'a("x\\n{"); // {\n/* {\n} */ b';
    const blanked = blankLiterals(source);
    assert.equal(blanked.length, source.length);
    assert.equal(blanked.split('\n').length, source.split('\n').length);
    assert.ok(!blanked.includes('{'));
  });
});
