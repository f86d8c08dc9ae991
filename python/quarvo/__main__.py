"""``python -m quarvo``: see quarvo._cli."""

import sys

from quarvo._cli import main

sys.exit(main())
