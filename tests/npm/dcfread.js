#!/usr/bin/env node
'use strict';
/*
 * Reads a device configuration file as the npm package canopen reads data
 * sheets, for the tests that judge our DCF export by it.
 *
 *   node dcfread.js FILE
 *       prints "product" and the file's product name, then one line for
 *       every object and sub-object the package built: "object", its index
 *       (4 hexadecimal digits), subindex ("-" for the object itself), data
 *       type and access type ("-" when it has none), its name and the
 *       ParameterValue text of its section as the package's INI reader (the
 *       `ini` package canopen depends on) has it (null when there is none).
 *       Fields are separated by tabs, texts are JSON strings. A file the
 *       package refuses ends with status 1 and the reason on standard error.
 */
const fs = require('fs');
const ini = require('ini');
const { Eds } = require('canopen');

const path = process.argv[2];
let eds;
try {
    eds = new Eds();
    eds.load(path);
} catch (e) {
    process.stderr.write(`refused: ${e.message}\n`);
    process.exit(1);
}
const sections = ini.parse(fs.readFileSync(path, 'utf-8'));
const hex = (n, w) => n.toString(16).toUpperCase().padStart(w, '0');

const field = (v) => (v === undefined || v === null ? '-' : String(v));
const lines = [`product\t${JSON.stringify(eds.productName ?? null)}`];
const line = (index, sub, obj, section) => lines.push(['object', hex(index, 4), field(sub), field(obj.dataType),
    field(obj.accessType), JSON.stringify(obj.parameterName ?? null),
    JSON.stringify((section || {})['ParameterValue'] ?? null)].join('\t'));
for (const entry of eds.values()) {
    const index = entry.index;
    line(index, null, entry, sections[hex(index, 4)]);
    if (entry.subNumber === undefined)
        continue;
    for (let sub = 0; sub < 256; ++sub)
        if (entry[sub])
            line(index, sub, entry[sub], sections[`${hex(index, 4)}sub${hex(sub, 1)}`]);
}
process.stdout.write(lines.join('\n') + '\n');
