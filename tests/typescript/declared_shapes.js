// Reads vantrel-client.d.ts with the TypeScript compiler and writes, as
// JSON, the shape of every value the declarations promise: what each
// `vantrel.wip` command's promise resolves with, the VantrelError it
// rejects with, the failure envelope and the tracking event's detail.
// A test checks the shell's real answers against these shapes in the web
// view (conforms.js), so the checker is the declarations themselves and
// cannot drift from them.
//
//   node declared_shapes.js TSC DECLARATIONS OUTPUT
//
// TSC is the compiler's command; its library lies beside it (bin/tsc and
// lib/typescript.js in Debian's package and in npm's alike).
'use strict';

const fs = require('fs');
const path = require('path');

const [tscCommand, declarationsFile, outputFile] = process.argv.slice(2);
if (!tscCommand || !declarationsFile || !outputFile) {
  process.stderr.write('usage: node declared_shapes.js TSC DECLARATIONS OUTPUT\n');
  process.exit(2);
}
const ts = require(path.join(path.dirname(fs.realpathSync(tscCommand)), '..', 'lib', 'typescript.js'));

function fail(message) {
  process.stderr.write(declarationsFile + ': ' + message + '\n');
  process.exit(1);
}

const program = ts.createProgram([declarationsFile], {
  strict: true,
  noEmit: true,
  target: ts.ScriptTarget.ES2017,
  lib: ['lib.es2017.d.ts', 'lib.dom.d.ts'],
  types: []
});
const diagnostics = ts.getPreEmitDiagnostics(program);
if (diagnostics.length) {
  fail(ts.formatDiagnostics(diagnostics, {
    getCanonicalFileName: (name) => name,
    getCurrentDirectory: () => process.cwd(),
    getNewLine: () => '\n'
  }));
}
const checker = program.getTypeChecker();
const source = program.getSourceFile(declarationsFile);

// Shapes of object and union types live in `defs` under a number and are
// referred to, so that recursive types (JSONValue) end.
const defs = {};
const defNames = new Map();

function withoutUndefined(type) {
  if (!(type.flags & ts.TypeFlags.Union)) return type;
  const kept = type.types.filter((member) => !(member.flags & ts.TypeFlags.Undefined));
  return kept.length === type.types.length ? type : kept.length === 1 ? kept[0] : { union: kept };
}

function unionShape(members) {
  return { kind: 'union', of: members.map(shapeOf) };
}

function shapeOf(type) {
  if (type.union) return unionShape(type.union);
  const flags = type.flags;
  if (flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return { kind: 'any' };
  if (flags & ts.TypeFlags.TypeParameter) {
    const chosen = checker.getDefaultFromTypeParameter(type) || checker.getBaseConstraintOfType(type);
    return chosen && chosen !== type ? shapeOf(chosen) : { kind: 'any' };
  }
  if (flags & ts.TypeFlags.StringLiteral) return { kind: 'literal', value: type.value };
  if (flags & ts.TypeFlags.NumberLiteral) return { kind: 'literal', value: type.value };
  if (flags & ts.TypeFlags.BooleanLiteral) return { kind: 'literal', value: type.intrinsicName === 'true' };
  if (flags & ts.TypeFlags.Boolean) return { kind: 'boolean' };
  if (flags & ts.TypeFlags.String) return { kind: 'string' };
  if (flags & ts.TypeFlags.Number) return { kind: 'number' };
  if (flags & ts.TypeFlags.Null) return { kind: 'null' };
  if (flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Void)) return { kind: 'undefined' };
  if (flags & ts.TypeFlags.Never) return { kind: 'never' };
  if (!(flags & (ts.TypeFlags.Union | ts.TypeFlags.Intersection | ts.TypeFlags.Object)))
    fail('no runtime shape for the type ' + checker.typeToString(type));

  if (defNames.has(type)) return { kind: 'ref', name: defNames.get(type) };
  const name = String(defNames.size);
  defNames.set(type, name);
  defs[name] = { kind: 'pending', type: checker.typeToString(type) };
  let shape;
  if (flags & ts.TypeFlags.Union) {
    shape = unionShape(type.types);
  } else if (checker.isArrayType(type)) {
    shape = { kind: 'array', items: shapeOf(checker.getTypeArguments(type)[0]) };
  } else if (type.getCallSignatures().length) {
    shape = { kind: 'function' };
  } else {
    const members = {};
    for (const property of checker.getPropertiesOfType(type)) {
      const optional = (property.flags & ts.SymbolFlags.Optional) !== 0;
      let propertyType = checker.getTypeOfSymbolAtLocation(property, source);
      if (optional) propertyType = withoutUndefined(propertyType);
      members[property.name] = { optional, shape: shapeOf(propertyType) };
    }
    const index = checker.getIndexInfoOfType(type, ts.IndexKind.String);
    shape = { kind: 'object', members, rest: index ? shapeOf(index.type) : null };
  }
  shape.type = defs[name].type;
  defs[name] = shape;
  return { kind: 'ref', name };
}

// The `vantrel` namespace and its members by name.
function exportsOf(symbol) {
  const found = {};
  checker.getExportsOfModule(symbol).forEach((member) => { found[member.name] = member; });
  return found;
}
const vantrelSymbol = checker
  .getSymbolsInScope(source, ts.SymbolFlags.Namespace)
  .find((symbol) => symbol.name === 'vantrel');
if (!vantrelSymbol) fail('declares no namespace vantrel');
const vantrel = exportsOf(vantrelSymbol);
if (!vantrel.wip) fail('declares no namespace vantrel.wip');

// A command's answer: what its promise resolves with.
function resolvedShape(name, symbol) {
  const signatures = checker.getTypeOfSymbolAtLocation(symbol, source).getCallSignatures();
  if (!signatures.length) fail('vantrel.wip.' + name + ' is not a function');
  const answers = signatures.map((signature) => {
    const returned = checker.getReturnTypeOfSignature(signature);
    const promise = returned.symbol && returned.symbol.name === 'Promise';
    if (!promise) fail('vantrel.wip.' + name + ' does not answer a Promise');
    return checker.getTypeArguments(returned)[0];
  });
  return answers.length === 1 ? shapeOf(answers[0]) : unionShape(answers);
}

const commands = {};
for (const [name, symbol] of Object.entries(exportsOf(vantrel.wip))) {
  if (symbol.flags & ts.SymbolFlags.Function) commands[name] = { resolves: resolvedShape(name, symbol) };
}

function declaredShape(name) {
  if (!vantrel[name]) fail('declares no vantrel.' + name);
  return shapeOf(checker.getDeclaredTypeOfSymbol(vantrel[name]));
}
const shapes = {
  FailureEnvelope: declaredShape('FailureEnvelope'),
  VantrelError: declaredShape('VantrelError'),
  TrackingSentDetail: declaredShape('TrackingSentDetail')
};

fs.writeFileSync(outputFile, JSON.stringify({ commands, shapes, defs }, null, 1) + '\n');
