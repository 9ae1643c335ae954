'use strict';
// Checks the sources with the tools, without changing them: the C and C++
// files of the addon, the simulator, the tests and the benchmark against
// .clang-format, the JavaScript with ESLint (eslint.config.js), and that
// each CI workflow in .github/workflows parses as YAML with jobs, even
// those that no machine here runs. Fix what clang-format reports with
// `clang-format -i <file>`.
const fs = require('fs');
const path = require('path');

const { passes, root } = require('./run');
const nativeFolders = ['src', 'simulator', 'test', 'bench'];
const nativeFile = /\.(c|cc|cpp|h|hpp)$/;
// Build output inside those folders.
const skipped = new Set([path.join('simulator', 'build')]);

function nativeFiles(folder) {
  return fs.readdirSync(path.join(root, folder), { withFileTypes: true }).flatMap((entry) => {
    const relative = path.join(folder, entry.name);
    if (entry.isDirectory()) return skipped.has(relative) ? [] : nativeFiles(relative);
    return nativeFile.test(entry.name) ? [relative] : [];
  });
}

// ESLint's command, as its package names it: a devDependency.
function eslintCommand() {
  try {
    const manifest = require.resolve('eslint/package.json');
    return path.join(path.dirname(manifest), require(manifest).bin.eslint);
  } catch {
    console.error('ESLint is not installed; it comes with this package\'s devDependencies (npm install).');
    return null;
  }
}

const files = nativeFolders.flatMap(nativeFiles).sort();
const formatted = passes('clang-format', ['--dry-run', '--Werror', ...files]);
if (formatted) console.log(`clang-format: ${files.length} files as .clang-format has them`);

// The workflows' YAML, strictly: a duplicate key or a tab is an error.
function workflowProblems() {
  const folder = path.join(root, '.github', 'workflows');
  const YAML = require('yaml');
  return fs.readdirSync(folder).filter((name) => /\.ya?ml$/.test(name)).flatMap((name) => {
    try {
      const workflow = YAML.parse(fs.readFileSync(path.join(folder, name), 'utf8'), { uniqueKeys: true });
      const jobs = Object.values((workflow && workflow.jobs) || {});
      if (jobs.length === 0 || jobs.some((job) => !job['runs-on'] || !Array.isArray(job.steps))) {
        return [`${name}: a workflow needs jobs, each with runs-on and steps`];
      }
      return [];
    } catch (error) {
      return [`${name}: ${error.message}`];
    }
  });
}

const problems = workflowProblems();
for (const problem of problems) console.error(`.github/workflows/${problem}`);
if (problems.length === 0) console.log('workflows: each parses');

const eslint = eslintCommand();
const linted = eslint !== null && passes(process.execPath, [eslint, '.']);
if (linted) console.log('eslint: no findings');
process.exit(formatted && linted && problems.length === 0 ? 0 : 1);
