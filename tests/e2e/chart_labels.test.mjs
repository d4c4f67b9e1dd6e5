// What a chart names and labels, end to end through the MCP TypeScript SDK
// client and the engine stand-in: the columns a call names matched to the
// result, a label under every bar, a colour of its own for every series,
// point labels that keep apart, and a NULL on a time axis named as such.
// Read back from the SVG image; the PNG of each chart is drawn as well.
import assert from 'node:assert/strict';

import { call, connect as connectTo, failed, finish, makeState } from './support.mjs';

const state = makeState('rz-chart-labels-');
const connect = (args) => connectTo(state, args, { name: 'e2e-chart-labels' });

const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// Every <text> of an SVG image: position, size, whether turned, content.
function textsOf(svg) {
  const out = [];
  for (const m of svg.matchAll(/<text x="([-0-9.]+)" y="([-0-9.]+)" font-family="sans-serif" font-size="([0-9.]+)" fill="#[0-9a-f]{6}"( transform="[^"]*")?>([^<]*)<\/text>/g)) {
    out.push({ x: Number(m[1]), y: Number(m[2]), size: Number(m[3]), turned: m[4] !== undefined, text: unescape(m[5]) });
  }
  return out;
}

async function chart(client, args) {
  const result = await call(client, 'chart', { format: 'svg', ...args });
  assert.notEqual(result.isError, true, JSON.stringify(result).slice(0, 2000));
  const summary = JSON.parse(result.content.at(-1).text);
  const svg = Buffer.from(result.content[0].data, 'base64').toString('utf8');
  // The PNG of the same call is drawn too, with the same count.
  const png = await call(client, 'chart', { ...args, format: 'png' });
  assert.notEqual(png.isError, true, JSON.stringify(png).slice(0, 2000));
  assert.equal(JSON.parse(png.content.at(-1).text).rows_plotted, summary.rows_plotted);
  return { summary, svg, texts: textsOf(svg) };
}

// Both formats refuse alike.
async function refused(client, args, code, message) {
  const error = failed(await call(client, 'chart', { format: 'svg', ...args }), code, message);
  failed(await call(client, 'chart', { format: 'png', ...args }), code, message);
  return error;
}

const disasters = ['Drought', 'Earthquake', 'Extreme temperature', 'Extreme weather', 'Flood', 'Glacial lake outburst',
  'Mass movement (dry)', 'Volcanic activity', 'Wildfire', 'Fog'];
const genres = ['Action', 'Adventure', 'Animation', 'Comedy', 'Crime', 'Documentary', 'Drama', 'Family', 'Fantasy',
  'History', 'Horror', 'Musical', 'Science Fiction'];
const values = (names) => names.map((n, i) => `('${n.replace(/'/g, "''")}', ${(i + 1) * 10})`).join(', ');

async function columnChecks(client) {
  // The result spells its key Entity; the call writes entity.
  const sql = `SELECT entity AS "Entity", deaths AS "Deaths", 'all' AS "Group" FROM (VALUES ${values(disasters)}) t(entity, deaths)`;
  for (const [chartType, x, y, series] of [['bar', 'entity', 'deaths', undefined], ['line', 'ENTITY', 'Deaths', 'group'], ['scatter', 'deaths', 'DEATHS', undefined]]) {
    const { summary, texts } = await chart(client, { sql, chart_type: chartType, x, y, series });
    assert.equal(summary.rows_plotted, disasters.length, chartType);
    const shown = texts.map((t) => t.text);
    assert.ok(shown.includes(chartType === 'scatter' ? 'Deaths' : 'Entity'), `${chartType}: the axis is described as the result spells it`);
    if (chartType === 'bar') for (const d of disasters) assert.ok(shown.includes(d), d);
  }
  // No column, or two that differ in case only: refused with the columns.
  const columns = 'Entity, Deaths, Group';
  for (const [args, message] of [
    [{ chart_type: 'bar', x: 'country', y: 'deaths' }, `Column 'country' named by \`x\` is not in the query's result; its columns are: ${columns}`],
    [{ chart_type: 'line', x: 'country', y: 'deaths' }, `Column 'country' named by \`x\` is not in the query's result; its columns are: ${columns}`],
    [{ chart_type: 'scatter', x: 'entity', y: 'amount' }, `Column 'amount' named by \`y\` is not in the query's result; its columns are: ${columns}`],
    [{ chart_type: 'bar', x: 'entity', y: 'deaths', series: 'region' }, `Column 'region' named by \`series\` is not in the query's result; its columns are: ${columns}`],
    [{ chart_type: 'histogram', x: 'death' }, `Column 'death' named by \`x\` is not in the query's result; its columns are: ${columns}`],
  ]) {
    const error = await refused(client, { sql, ...args }, 'SCHEMA_MISMATCH', message);
    assert.match(error.suggestion, /one of the result's columns/);
  }
  // The engine renames a second column that differs in case only, so the
  // two stay apart: each is matched by its own name.
  const twin = 'SELECT \'a\' AS "Name", \'b\' AS "NAME", 3 AS v';
  for (const [x, label] of [['name', 'a'], ['name_1', 'b']]) {
    const { texts } = await chart(client, { sql: twin, chart_type: 'bar', x, y: 'v' });
    assert.ok(texts.some((t) => t.text === label), x);
  }
}

async function barLabelChecks(client) {
  const cases = [
    { name: 'ten disasters', labels: disasters, width: 800 },
    { name: 'thirteen genres', labels: genres, width: 800 },
    { name: 'thirteen genres, narrow', labels: genres, width: 420 },
    { name: 'thirty countries', labels: Array.from({ length: 30 }, (_, i) => `Country number ${i}`), width: 800 },
  ];
  for (const c of cases) {
    const sql = `SELECT kind, n FROM (VALUES ${values(c.labels)}, (NULL, 5)) t(kind, n)`;
    const { summary, texts } = await chart(client, { sql, chart_type: 'bar', x: 'kind', y: 'n', width: c.width });
    assert.equal(summary.rows_plotted, c.labels.length + 1, c.name);
    const shown = texts.map((t) => t.text);
    // A label wrapped onto two lines stands as two texts at one x.
    const byX = new Map();
    for (const t of texts.filter((t) => !t.turned)) byX.set(t.x.toFixed(1), [...(byX.get(t.x.toFixed(1)) ?? []), t]);
    const wrapped = [...byX.values()].map((g) => g.sort((a, b) => a.y - b.y).map((t) => t.text).join(' '));
    for (const l of c.labels) assert.ok(shown.includes(l) || wrapped.some((w) => w.includes(l)), `${c.name}: ${l}`);
    assert.ok(shown.includes('NULL'), `${c.name}: the NULL category`);
    assert.ok(!shown.includes(''), `${c.name}: no blank label`);
  }
  // Labels too long for the room below the plot are shortened with an ellipsis.
  const long = Array.from({ length: 12 }, (_, i) => `A category name far too long to fit under its bar, number ${i}`);
  const { texts } = await chart(client, { sql: `SELECT kind, n FROM (VALUES ${values(long)}) t(kind, n)`, chart_type: 'bar', x: 'kind', y: 'n' });
  // Cut in the middle, they keep what tells them apart.
  const cut = texts.filter((t) => t.text.startsWith('A category') && t.text.includes('…')).map((t) => t.text);
  assert.equal(new Set(cut).size, 12, cut.join(' | '));
  // More categories than the axis can label: refused, with a width that labels them all.
  const many = 'SELECT \'c\' || i AS kind, i AS n FROM range(200) t(i)';
  const error = await refused(client, { sql: many, chart_type: 'bar', x: 'kind', y: 'n' }, 'INVALID_ARGUMENT',
    /^The bar chart has 200 categories, and its x axis can label at most \d+ of them at a width of 800 pixels$/);
  assert.match(error.suggestion, /`ORDER BY n DESC LIMIT \d+`/);
  const width = Number(/`width` to (\d+)/.exec(error.suggestion)[1]);
  const wide = await chart(client, { sql: many, chart_type: 'bar', x: 'kind', y: 'n', width });
  const shown = new Set(wide.texts.map((t) => t.text));
  for (let i = 0; i < 200; i++) assert.ok(shown.has(`c${i}`), `c${i}`);
}

async function colourChecks(client) {
  const seriesSql = (n) => `SELECT year, 'country ' || lpad(c::VARCHAR, 2, '0') AS country, c * 10 + year - 2000 AS v
    FROM range(${n}) s(c), range(2000, 2004) y(year)`;
  const palette = (svg) => new Set([...svg.matchAll(/(?:stroke|fill)="(#[0-9a-f]{6})"/g)].map((m) => m[1]).filter((c) => !['#000000', '#ffffff', '#e6e6e6'].includes(c)));
  for (const chartType of ['line', 'scatter', 'bar']) {
    for (const n of [12, 20]) {
      const { svg, texts } = await chart(client, { sql: seriesSql(n), chart_type: chartType, x: 'year', y: 'v', series: 'country' });
      assert.equal(palette(svg).size, n, `${chartType}, ${n} series`);
      const shown = texts.map((t) => t.text);
      for (let c = 0; c < n; c++) assert.ok(shown.includes(`country ${String(c).padStart(2, '0')}`), `${chartType}: legend entry ${c}`);
    }
    const error = await refused(client, { sql: seriesSql(21), chart_type: chartType, x: 'year', y: 'v', series: 'country' }, 'INVALID_ARGUMENT',
      'The chart has 21 series, and at most 20 can be told apart by their colours');
    assert.match(error.suggestion, /color_map/);
    // Point labels name the series themselves: past the palette they are taken in.
    if (chartType !== 'bar') {
      const { summary } = await chart(client, { sql: seriesSql(21), chart_type: chartType, x: 'year', y: 'v', series: 'country', label_points: true });
      assert.equal(summary.rows_plotted, 84);
    }
  }
}

async function pointLabelChecks(client) {
  // Thirty countries crowded into one corner, and one series of 300 points.
  const crowded = `SELECT 1 + (i % 5) * 0.01 AS gdp, 2 + (i // 5) * 0.01 AS life, 'Country ' || i AS country FROM range(30) t(i)
    UNION ALL SELECT 10, 10, 'Far away'`;
  const dense = "SELECT i % 17 AS a, (i * 7) % 23 AS b, 'Japan' AS c FROM range(300) t(i)";
  for (const [name, args, points] of [
    ['crowded countries', { sql: crowded, chart_type: 'scatter', x: 'gdp', y: 'life', series: 'country' }, 31],
    ['one dense series', { sql: dense, chart_type: 'scatter', x: 'a', y: 'b', series: 'c' }, 300],
    ['a dense line', { sql: dense, chart_type: 'line', x: 'a', y: 'b', series: 'c' }, 300],
  ]) {
    const { summary, texts } = await chart(client, { ...args, label_points: true });
    const labels = texts.filter((t) => t.size === 11);
    // Seven pixels a character at least, from ascent to descent of the 11 px font.
    const boxes = labels.map((t) => ({ x0: t.x, x1: t.x + [...t.text].length * 7, y0: t.y - 0.8 * t.size, y1: t.y + 0.2 * t.size }));
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        assert.ok(!(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1), `${name}: '${labels[i].text}' and '${labels[j].text}' overlap`);
      }
    }
    assert.equal(summary.rows_plotted, points);
    assert.equal(summary.labels_omitted + labels.length, points, name);
    if (summary.labels_omitted > 0) assert.match(summary.note, new RegExp(`^${summary.labels_omitted} of ${points} point labels were left out`));
    else assert.equal(summary.note, undefined);
    if (name === 'crowded countries') assert.ok(labels.some((l) => l.text === 'Far away'));
  }
  // Labels with room are all drawn; nothing is counted without point labels.
  const spread = await chart(client, { sql: "SELECT i AS a, i AS b, 'Japan' AS c FROM range(5) t(i)", chart_type: 'scatter', x: 'a', y: 'b', series: 'c', label_points: true });
  assert.equal(spread.summary.labels_omitted, 0);
  assert.equal(spread.texts.filter((t) => t.text === 'Japan').length, 5);
  const plain = await chart(client, { sql: "SELECT i AS a, i AS b FROM range(5) t(i)", chart_type: 'scatter', x: 'a', y: 'b' });
  assert.equal(plain.summary.labels_omitted, undefined);
}

async function timeNullChecks(client) {
  const message = "Column 'day' holds NULL in at least one row, and a time axis needs a date or time in every row";
  const suggestion = 'Leave the NULLs out in the query: `WHERE day IS NOT NULL`, or set `x_as_category: true` to plot the values as categories (NULL then reads NULL).';
  for (const order of ['day NULLS FIRST', 'day NULLS LAST']) {
    const sql = `SELECT day, v FROM (VALUES (DATE '2024-01-01', 1), (NULL, 2), (DATE '2024-01-03', 3)) t(day, v) ORDER BY ${order}`;
    for (const chartType of ['line', 'scatter']) {
      const error = await refused(client, { sql, chart_type: chartType, x: 'day', y: 'v' }, 'SCHEMA_MISMATCH', message);
      assert.equal(error.suggestion, suggestion);
    }
    // The fix it names draws the chart: the NULL a category of its own.
    const { texts } = await chart(client, { sql, chart_type: 'line', x: 'day', y: 'v', x_as_category: true });
    assert.ok(texts.some((t) => t.text === 'NULL'));
  }
}

async function main() {
  const client = await connect(['--no-daemon']);
  await columnChecks(client);
  await barLabelChecks(client);
  await colourChecks(client);
  await pointLabelChecks(client);
  await timeNullChecks(client);
  await client.close();
}

finish(main, state);
