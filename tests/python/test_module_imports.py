"""Start-up behaviour shared by the three extension modules."""
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize("module", ["Discretizers", "VarnelTrees", "Zelmorin"])
def test_import_without_numpy_fails_with_module_message(tmp_path, module):
    # A numpy that cannot be imported: the module must say which module needed it.
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ImportError('numpy is broken here')\n")
    code = textwrap.dedent(f"""
        try:
            import {module}
        except ImportError as e:
            print(type(e).__name__ + ':' + str(e))
        else:
            print('imported')
    """)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, check=True).stdout.strip()
    assert out == (f"ImportError:{module}: numpy.core.multiarray failed to import; ensure "
                   "numpy is installed and importable before importing this module")
