// The server driven by the MCP TypeScript SDK as a real client. The SDK checks
// every answer against the protocol's schemas, so shape errors fail here.
import assert from 'node:assert/strict';

import { connect as connectTo, finish, makeState, require } from './support.mjs';

const { McpError } = require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-e2e-');

// No engine server: everything here is answered by the server alone.
const connect = (args) => connectTo(state, args, { name: 'e2e-core', withEngine: false });

async function expectRpcError(promise, code, message) {
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof McpError, `expected an McpError, got ${err}`);
    assert.equal(err.code, code);
    if (message) assert.ok(err.message.includes(message), err.message);
    return true;
  });
}

async function main() {
  const client = await connect(['--no-daemon', '--ephemeral-only']);

  const info = client.getServerVersion();
  assert.equal(info.name, 'OrvanDB');
  assert.equal(info.version, '0.5.5');
  assert.ok(client.getInstructions().startsWith('OrvanDB MCP: instant SQL analytics'));
  const caps = client.getServerCapabilities();
  assert.deepEqual(caps.resources, { subscribe: true, listChanged: true });
  assert.equal(caps.logging, undefined);

  await client.ping();

  const { tools } = await client.listTools();
  assert.equal(tools.length, 24);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());
  assert.equal(names[0], 'attach_database');
  assert.equal(names[23], 'watch_directory');
  for (const t of tools) {
    assert.deepEqual(Object.keys(t), ['name', 'description', 'inputSchema'], t.name);
    assert.equal(t.inputSchema.type, 'object', t.name);
  }

  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name),
    ['analyze-table', 'compare-tables', 'data-quality', 'suggest-queries']);
  const suggest = prompts.find((p) => p.name === 'suggest-queries');
  assert.deepEqual(suggest.arguments.map((a) => [a.name, a.required]), [['table', true], ['goal', false]]);

  const { resources } = await client.listResources();
  assert.deepEqual(resources.slice(0, 3).map((r) => r.uri),
    ['orvan://workspace', 'orvan://tables', 'orvan://readme']);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.equal(resourceTemplates.length, 5);
  assert.equal(resourceTemplates[0].uriTemplate, 'orvan://tables/{name}/schema');

  assert.deepEqual(await client.subscribeResource({ uri: 'orvan://tables/sales/schema' }), {});
  assert.deepEqual(await client.unsubscribeResource({ uri: 'orvan://tables/sales/schema' }), {});

  // A failing tool: a result marked as an error, with the structured error.
  const failed = await client.callTool({ name: 'query', arguments: { sql: 'SELECT 1' } });
  assert.equal(failed.isError, true);
  // No engine server can be found in this environment.
  assert.equal(failed.structuredContent.error.code, 'ORVAND_NOT_FOUND');
  assert.equal(typeof failed.structuredContent.error.message, 'string');
  assert.deepEqual(JSON.parse(failed.content[0].text), failed.structuredContent);

  await expectRpcError(client.callTool({ name: 'no_such_tool', arguments: {} }), -32602, 'tool not found');
  await expectRpcError(client.callTool({ name: 'query', arguments: {} }), -32602,
    'failed to deserialize parameters');
  await expectRpcError(client.getPrompt({ name: 'nope' }), -32602, "prompt 'nope' not found");
  await expectRpcError(client.readResource({ uri: 'orvan://nothing' }), -32602, 'Unknown resource URI');

  const prompt = await client.getPrompt({ name: 'data-quality', arguments: { table: 'sales' } });
  assert.deepEqual(prompt.messages.map((m) => m.role), ['user', 'assistant']);
  assert.ok(prompt.messages[0].content.text.includes('(Could not load table context: '));

  const read = await client.readResource({ uri: 'orvan://workspace' });
  assert.equal(read.contents.length, 1);
  assert.equal(read.contents[0].mimeType, 'application/json');
  assert.ok(JSON.parse(read.contents[0].text).error);

  await client.close();

  // The read-only variant changes only the introduction.
  const ro = await connect(['--no-daemon', '--ephemeral-only', '--read-only']);
  assert.ok(ro.getInstructions().startsWith('OrvanDB MCP (read-only): SQL analytics'));
  await ro.close();
}

finish(main, state);
