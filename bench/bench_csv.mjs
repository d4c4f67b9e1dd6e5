// The benchmarks' large CSV: rows x 8 mixed columns (10,000,000 rows are about
// 1 GB), written once into a folder and reused by later runs.
import { closeSync, existsSync, openSync, renameSync, writeSync } from 'node:fs';
import path from 'node:path';

export function benchCsv(rows, dir) {
  const csv = path.join(dir, `rz_bench_v2_${rows}.csv`);
  if (existsSync(csv)) return csv;
  const t0 = Date.now();
  const days = Array.from({ length: 1000 }, (_, i) => new Date(Date.UTC(2020, 0, 1) + i * 86400000).toISOString().slice(0, 10));
  const stamps = Array.from({ length: 1000 }, (_, i) => new Date(Date.UTC(2024, 0, 1) + i * 3600_000).toISOString().slice(0, 19));
  const fd = openSync(csv + '.part', 'w');
  let chunk = 'id,big,amount,name,flag,day,ts,note\n';
  for (let i = 1; i <= rows; i++) {
    const note = i % 7 === 0 ? `"note, ${i % 100}"` : `note_text_${i % 1000}`;
    chunk += `${i},${i * 1000003},${(i % 100000) / 100},customer_name_${i},${i % 2 === 0},${days[i % 1000]},${stamps[i % 1000]},${note}\n`;
    if (chunk.length > 4_000_000) {
      writeSync(fd, chunk);
      chunk = '';
    }
  }
  writeSync(fd, chunk);
  closeSync(fd);
  renameSync(csv + '.part', csv);
  console.error(`generated ${csv} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  return csv;
}
