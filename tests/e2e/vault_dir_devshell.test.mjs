// The vault folder's text through the real program: a path holding a NUL byte names another
// folder than it shows, so it is refused when set and not adopted when found stored.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';

import { Devshell, removeHome, runtimeFolder } from './devshell.mjs';

const settingsFolder = (home) => {
  const config = path.join(home, 'config');
  const folder = readdirSync(config).find((f) => existsSync(path.join(config, f, 'settings.json')));
  return folder && path.join(config, folder);
};

describe('vault folder holding a NUL', () => {
  it('is refused by set_vault_dir and nothing is stored', async () => {
    const shell = await Devshell.start();
    try {
      const good = path.join(shell.home, 'vault');
      assert.equal((await shell.send({ call: 'set_vault_dir', args: { path: good } })).reply, null);
      const file = path.join(settingsFolder(shell.home), 'settings.json');
      const before = readFileSync(file);
      for (const bad of [`${shell.home}/x\u0000/../../evil`, `\u0000`, `${good}\u0000`]) {
        const answer = await shell.send({ call: 'set_vault_dir', args: { path: bad } });
        assert.equal(answer.error, 'Vault path must not contain a NUL character.');
        assert.ok(readFileSync(file).equals(before), 'settings.json unchanged');
        assert.equal((await shell.send({ call: 'get_vault_dir' })).reply, good);
      }
      assert.ok(!existsSync(path.join(shell.home, 'x')), 'no folder made from the cut path');
    } finally {
      assert.equal(await shell.stop(), 0);
    }
  });

  it('is not adopted at start when stored, and the default vault is used', async () => {
    // The default vault and the application's settings folder name, from a first run.
    const first = await Devshell.start();
    const defaultVault = path.relative(first.home, (await first.send({ call: 'get_vault_dir' })).reply);
    await first.send({ call: 'set_vault_dir', args: { path: path.join(first.home, 'v') } });
    const folderName = path.basename(settingsFolder(first.home));
    assert.equal(await first.stop(), 0);

    const home = mkdtempSync(path.join(tmpdir(), 'vorn-e2e-'));
    const stored = `${home}/x\u0000/../../evil`;  // not path.join, which would fold the dots
    mkdirSync(path.join(home, 'config', folderName), { recursive: true });
    writeFileSync(path.join(home, 'config', folderName, 'settings.json'), JSON.stringify({ vaultDir: stored }, null, 2));
    const shell = await Devshell.start({
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_RUNTIME_DIR: runtimeFolder(home),
      MORVA_ROOT: path.join(home, 'morva'),
    });
    try {
      await shell.waitFor((m) => m.log === 'vault: the stored vaultDir holds a NUL character; using the default vault');
      const vault = (await shell.send({ call: 'get_vault_dir' })).reply;
      assert.equal(vault, path.join(home, defaultVault));
      assert.ok(!existsSync(path.join(home, 'x')));
    } finally {
      await shell.stop();
      removeHome(home);
    }
  });
});
