// Checks a value against a shape that declared_shapes.js took from the
// client's declarations, in the page that received it. An object type
// without an index signature admits no member it does not declare, so an
// answer that grows a member the declarations do not name is caught too.
//
//   declaredProblems(value, shape, defs) -> ["$.editions[0].is_local: ...", ...]
'use strict';

/**
 * @typedef {{kind: "any" | "string" | "number" | "boolean" | "null" | "undefined" | "never" | "function"}
 *   | {kind: "literal", value: string | number | boolean}
 *   | {kind: "union", of: Shape[]}
 *   | {kind: "array", items: Shape}
 *   | {kind: "object", members: {[name: string]: {optional: boolean, shape: Shape}}, rest: Shape | null}
 *   | {kind: "ref", name: string}} Shape
 */

/**
 * What is wrong with `value` as a `shape`, one line per problem.
 * @param {unknown} value
 * @param {Shape} shape
 * @param {{[name: string]: Shape & {type?: string}}} defs
 * @returns {string[]}
 */
function declaredProblems(value, shape, defs) {
  /** @param {unknown} v */
  function show(v) {
    if (v === undefined) return 'undefined';
    const text = JSON.stringify(v);
    return text.length > 120 ? text.slice(0, 117) + '...' : text;
  }

  /**
   * @param {unknown} v
   * @param {Shape} s
   * @param {string} at
   * @param {string} type
   * @returns {string[]}
   */
  function check(v, s, at, type) {
    const wrong = function (/** @type {string} */ expected) {
      return [at + ': expected ' + expected + (type ? ' (' + type + ')' : '') + ', got ' + show(v)];
    };
    switch (s.kind) {
      case 'ref': {
        const def = defs[s.name];
        return def ? check(v, def, at, def.type || type) : [at + ': unknown shape ' + s.name];
      }
      case 'any':
        return [];
      case 'never':
        return wrong('nothing');
      case 'string':
      case 'number':
      case 'boolean':
      case 'undefined':
      case 'function':
        return typeof v === s.kind ? [] : wrong(s.kind);
      case 'null':
        return v === null ? [] : wrong('null');
      case 'literal':
        return v === s.value ? [] : wrong(JSON.stringify(s.value));
      case 'union': {
        // The form the value comes closest to tells the most: one that
        // fails only deeper down beats one whose kind is wrong.
        /** @param {string[]} problems */
        const distance = function (problems) {
          const here = problems.some(function (p) { return p.indexOf(at + ':') === 0; });
          return problems.length + (here ? 1e6 : 0);
        };
        /** @type {string[] | null} */
        let closest = null;
        for (const member of s.of) {
          const problems = check(v, member, at, '');
          if (!problems.length) return [];
          if (!closest || distance(problems) < distance(closest)) closest = problems;
        }
        return wrong('one of ' + s.of.length + ' forms').concat(closest || []);
      }
      case 'array':
        if (!Array.isArray(v)) return wrong('an array');
        return v.reduce(function (/** @type {string[]} */ all, item, i) {
          return all.concat(check(item, s.items, at + '[' + i + ']', ''));
        }, []);
      case 'object': {
        if (v === null || typeof v !== 'object' || Array.isArray(v)) return wrong('an object');
        const record = /** @type {{[name: string]: unknown}} */ (v);
        /** @type {string[]} */
        let problems = [];
        for (const name of Object.keys(s.members)) {
          const member = s.members[name];
          if (!(name in record)) {
            if (!member.optional) problems.push(at + '.' + name + ': missing' + (type ? ' (' + type + ')' : ''));
            continue;
          }
          problems = problems.concat(check(record[name], member.shape, at + '.' + name, ''));
        }
        for (const name of Object.keys(record)) {
          if (Object.prototype.hasOwnProperty.call(s.members, name)) continue;
          if (!s.rest) problems.push(at + '.' + name + ': not declared' + (type ? ' in ' + type : ''));
          else problems = problems.concat(check(record[name], s.rest, at + '.' + name, ''));
        }
        return problems;
      }
    }
    return [at + ': unknown shape kind'];
  }

  return check(value, shape, '$', '');
}
