"""The one exception type of lumora_ray."""


class ShardError(RuntimeError):
    """A shard (or the manifest naming it) cannot be read, loaded or reached.

    The message names the file. Raised instead of returning a partial result:
    a search either hears from every shard or fails.
    """
