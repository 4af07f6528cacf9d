// Where the pages come from: web/ and the manifest that the build's asset generator writes beside
// the generated table (keys, each page's content-security policy, the page guard), with the
// page-call rules the program's router writes next to it. The build must have run first; ctest
// passes both paths.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const webDir = process.env.VEXO_WEB_DIR || path.join(root, 'web');
const manifestPath = process.env.VEXO_PAGE_MANIFEST || path.join(root, 'build', 'src', 'context', 'page_assets.json');
const rulesPath = process.env.VEXO_PAGE_RULES || path.join(root, 'build', 'src', 'context', 'page_rules.json');

function loadJson(file, what) {
  if (!fs.existsSync(file)) {
    throw new Error(`no ${what} at ${file}: build the project first (cmake --build --preset default)`);
  }
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

const manifest = { ...loadJson(manifestPath, 'page manifest'), ...loadJson(rulesPath, 'page-call rules') };

// The key a request names, by the table's rules: a leading "/" and no query or fragment.
function assetKey(requestPath) {
  const cut = requestPath.search(/[?#]/);
  const bare = cut < 0 ? requestPath : requestPath.slice(0, cut);
  return bare.startsWith('/') ? bare : '/' + bare;
}

module.exports = { webDir, manifest, assetKey };
