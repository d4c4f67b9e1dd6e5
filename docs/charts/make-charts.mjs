// Draws the example charts of the README through the MCP server, one PNG and
// one SVG per chart type, from the fixture table the end-to-end tests use.
//
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=build/rurezor-ize/rurezor-ize \
//   ORVAND_PATH=build/orvand/orvand node docs/charts/make-charts.mjs
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { fixtureSql, exampleCharts } from '../../tests/e2e/chart_fixture.mjs';

const { NODE_PATH: nodePath, RUREZOR_BIN: bin, ORVAND_PATH: orvand } = process.env;
if (!nodePath || !bin || !orvand) {
  console.error('NODE_PATH, RUREZOR_BIN and ORVAND_PATH must be set');
  process.exit(1);
}
const require = createRequire(path.join(nodePath, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const here = path.dirname(fileURLToPath(import.meta.url));
const state = mkdtempSync(path.join(tmpdir(), 'rz-charts-'));
const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state, PATH: '/usr/bin:/bin', ORVAND_PATH: orvand };
const client = new Client({ name: 'make-charts', version: '0.0.1' });
try {
  await client.connect(new StdioClientTransport({ command: bin, args: ['--no-daemon'], env, stderr: 'ignore' }));
  const created = await client.callTool({ name: 'execute', arguments: { sql: [fixtureSql] } });
  if (created.isError) throw new Error(created.content[0].text);
  for (const [type, args] of Object.entries(exampleCharts)) {
    for (const format of ['png', 'svg']) {
      const output_path = path.join(here, `${type}.${format}`);
      const result = await client.callTool({ name: 'chart', arguments: { ...args, output_path, inline: false } });
      if (result.isError) throw new Error(result.content[0].text);
      console.log(output_path);
    }
  }
} finally {
  await client.close();
  rmSync(state, { recursive: true, force: true });
}
