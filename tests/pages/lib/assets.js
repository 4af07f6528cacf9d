// Where the pages come from: web/ and the manifest that the build's asset generator writes beside
// the generated table (keys, each page's content-security policy, the page guard, the page-call
// rules). The build must have run first; ctest passes the manifest's path.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const webDir = process.env.VEXO_WEB_DIR || path.join(root, 'web');
const manifestPath = process.env.VEXO_PAGE_MANIFEST || path.join(root, 'build', 'src', 'context', 'page_assets.json');

function loadManifest() {
  if (!fs.existsSync(manifestPath)) {
    throw new Error(`no page manifest at ${manifestPath}: build the project first (cmake --build --preset default)`);
  }
  return JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
}

const manifest = loadManifest();

// The key a request names, by the table's rules: a leading "/" and no query or fragment.
function assetKey(requestPath) {
  const cut = requestPath.search(/[?#]/);
  const bare = cut < 0 ? requestPath : requestPath.slice(0, cut);
  return bare.startsWith('/') ? bare : '/' + bare;
}

module.exports = { webDir, manifest, assetKey };
