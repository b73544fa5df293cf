// What the page benchmarks share: a dashboard grown to n commands, and the median.

export function withCommands(dashboard, n) {
  const base = dashboard.commands;
  const commands = Array.from({ length: n }, (_, i) => ({
    ...base[i % base.length],
    id: `bench-${i}`,
    name: `${base[i % base.length].name} ${i}`,
  }));
  return { ...dashboard, commands, config: { ...dashboard.config, commands } };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
