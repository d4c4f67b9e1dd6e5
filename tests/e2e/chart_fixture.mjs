// The small table that the chart tests and the example images draw from:
// eight days of three regions, with a date, a timestamp and a timestamptz.
export const fixtureSql = `CREATE TABLE metrics AS
SELECT
  i,
  DATE '2024-01-01' + (i // 3)::INTEGER AS day,
  TIMESTAMP '2024-01-01 00:00:00' + INTERVAL 1 HOUR * (i * 7 + (i % 3) * 2) AS ts,
  (TIMESTAMP '2024-01-01 00:00:00' + INTERVAL 1 HOUR * (i * 5))::TIMESTAMPTZ AS tstz,
  CASE i % 3 WHEN 0 THEN 'north' WHEN 1 THEN 'south' ELSE 'west' END AS region,
  round(100 + 40 * sin(i / 2.0) + i * 3 + (i % 3) * 15, 1) AS revenue,
  (10 + (i * 37) % 23)::INTEGER AS units
FROM range(24) t(i)`;

export const colorMap = { north: '#1b9e77', south: '#d95f02', west: '#7570b3' };

// One call per chart type, as the README's examples show them.
export const exampleCharts = {
  bar: {
    sql: 'SELECT day, region, revenue FROM metrics ORDER BY i',
    chart_type: 'bar', x: 'day', y: 'revenue', series: 'region', color_map: colorMap,
    title: 'Daily revenue by region',
  },
  line: {
    sql: 'SELECT ts, region, revenue FROM metrics ORDER BY i',
    chart_type: 'line', x: 'ts', y: 'revenue', series: 'region', color_map: colorMap,
    title: 'Revenue over time (proportional TIMESTAMP axis)',
  },
  scatter: {
    sql: 'SELECT units, revenue, region FROM metrics',
    chart_type: 'scatter', x: 'units', y: 'revenue', series: 'region', color_map: colorMap,
    title: 'Units against revenue',
  },
  histogram: {
    sql: 'SELECT revenue FROM metrics',
    chart_type: 'histogram', x: 'revenue', bins: 8, title: 'Distribution of revenue',
  },
};
